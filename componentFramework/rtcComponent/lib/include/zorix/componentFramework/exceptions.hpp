// How the library raises its failures with their source context and nests their causes.
//
// Three ways of reporting, one per raise site:
//
//   Plain raise, with the file, line and function of the raising statement:
//       if (!found) { ZORIX_THROW("state '" + id + "' not found"); }
//
//   Construction failure: the whole constructor runs in a function-try-block whose handler
//   catches std::exception only, so that other exceptions leave the constructor unchanged:
//       CommandReplier::CommandReplier(const network::uri& uri) try : server(uri) {
//           ...
//       } catch (const std::exception&) {
//           ZORIX_THROW_CONSTRUCTION_FAILED(CommandReplier);
//       }
//   The thrown ZorixException says "CommandReplier construction failed" and nests the cause.
//
//   Report without raising, inside a catch (...) handler:
//       catch (...) { LogFailure("Action 'Init' failed"); }             // ERROR record
//       catch (...) { failure = CaptureFailure("Activity failed"); }    // kept for later
#pragma once

#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/export.hpp>

#include <exception>
#include <filesystem>
#include <string>
#include <typeinfo>

namespace zorix::componentFramework {

// The reply text of a successful command ("OK"), for the command handlers of components.
ZORIX_API extern const std::string STD_OK_REPLY;

namespace detail {

// An exception E that also nests whatever exception is in flight when it is built, of any
// type; so it must be built inside a handler.
template <typename E>
class ZORIX_API UnspecifiedNested : public virtual E, public virtual std::nested_exception {
public:
    explicit UnspecifiedNested(const E& exception) : E(exception) {}
    ~UnspecifiedNested() override = default;
};

}  // namespace detail

namespace error::orka::details {

// A new E holding `message` and the raise site: the file's own name (without directories),
// the line, the function and the type name of E, with an exception stack of that one type.
template <typename E>
E CreateExceptionObject(const char* file, int line, const char* function, const std::string& message) {
    E exception(message);
    exception.SetFileName(std::filesystem::path(file).filename().string());
    exception.SetFunctionName(function);
    exception.SetLineNumber(static_cast<unsigned>(line));
    exception.SetClassName(::orka::error::DemangledTypeName(typeid(E)));
    exception.SetPaxExceptionStack({exception.GetTypeName()});
    return exception;
}

}  // namespace error::orka::details

// Inside a catch (...) handler: `message` with the exception in flight nested, for later
// rethrowing (for example as the failure of a future).
ZORIX_API std::exception_ptr CaptureFailure(const std::string& message);

// Inside a catch (...) handler: writes `message` and the chain of the exception in flight as
// one ERROR record of the "zorix" logger.
ZORIX_API void LogFailure(const std::string& message);

}  // namespace zorix::componentFramework

// Throws a ZorixException holding `message` and the place of this statement.
#define ZORIX_THROW(message)                                                               \
    throw ::zorix::componentFramework::error::orka::details::CreateExceptionObject<       \
        ::zorix::componentFramework::ZorixException>(__FILE__, __LINE__, __func__, (message))

// Inside a constructor's handler of std::exception: throws "<ClassName> construction failed"
// with the caught exception nested; the function recorded is the class name.
#define ZORIX_THROW_CONSTRUCTION_FAILED(ClassName)                                         \
    std::throw_with_nested(                                                                \
        ::zorix::componentFramework::error::orka::details::CreateExceptionObject<         \
            ::zorix::componentFramework::ZorixException>(__FILE__, __LINE__, #ClassName,  \
                                                         #ClassName " construction failed"))
