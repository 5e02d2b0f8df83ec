/*
 * Turns C++ failures into Python exception objects that carry the whole chain of nested causes.
 * LibraryError picks the Python type by rethrowing the failure, and two paths use it: the
 * translator registered by BindErrors raises the result, while ToPythonError returns it as an
 * object. They differ for foreign exceptions, which the translator passes on and ToPythonError
 * wraps. BindErrors must run first, since it creates the types.
 */
#include "pythonErrors.hpp"

#include <zorix/commonServices/zorixException.hpp>

#include <coreif/coreif.hpp>
#include <network/uri.hpp>
#include <orka/relay/errors.hpp>
#include <zorixif/zorixif.hpp>

#include <sstream>
#include <string>

namespace py = pybind11;

namespace zorix::python {

namespace {

// Owned by the module, which holds them as its attributes for the life of the interpreter.
py::handle errorType;
py::handle timeoutType;
py::handle commandType;

// The bases may be a single class or a tuple of classes. On failure Python's error indicator is
// already set, and the throw carries it on.
py::handle NewExceptionType(const char* name, const char* doc, py::handle bases) {
    PyObject* type = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    return type;
}

// Walks the chain by recursion, which ends when an exception has nothing nested and the rethrow
// does nothing. A failure "a" that nests "b" gives ["a", "b"].
void AddCauses(py::list& causes, const std::exception& error) {
    causes.append(error.what());
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        AddCauses(causes, nested);
    } catch (...) {
        causes.append("unknown exception (not derived from std::exception)");
    }
}

py::object Instance(py::handle type, const std::string& message, const py::list& causes) {
    py::object instance = type(message);
    instance.attr("causes") = causes;
    return instance;
}

py::object Instance(py::handle type, const std::exception& error) {
    std::ostringstream chain;
    componentFramework::PrintNestedExceptions(chain, error);
    std::string message = chain.str();
    if (message.ends_with('\n')) {
        message.pop_back();
    }
    py::list causes;
    AddCauses(causes, error);
    return Instance(type, message, causes);
}

// The exception of the library's own failures; none for the others, which pybind11 translates.
py::object LibraryError(std::exception_ptr failure) {
    // The first matching handler wins, so a derived exception type must stand ahead of its base.
    try {
        std::rethrow_exception(failure);
    } catch (const orka::relay::ReplyTimeout& error) {
        return Instance(timeoutType, error);
    } catch (const coreif::ExceptionErr& error) {
        return Instance(commandType, error);
    } catch (const zorixif::ExceptionErr& error) {
        return Instance(commandType, error);
    } catch (const orka::relay::RelayException& error) {
        return Instance(errorType, error);
    } catch (const network::uri_syntax_error& error) {
        return Instance(errorType, error);
    } catch (const Failure& error) {
        return Instance(errorType, error);
    } catch (...) {
        // A null object, which both callers test for.
        return {};
    }
}

}  // namespace

void BindErrors(py::module_& module) {
    // Error comes first because the other two types derive from it. TimeoutError also has Python's
    // built-in TimeoutError as a base, so either except clause catches it.
    errorType = NewExceptionType("zorix.Error", "A failure of a command, a watch or a model; `causes` lists "
                                 "the nested failures' texts, outermost first.", PyExc_Exception);
    timeoutType = NewExceptionType("zorix.TimeoutError", "No reply came within the client's time-out.",
                                   py::make_tuple(errorType, py::handle(PyExc_TimeoutError)));
    commandType = NewExceptionType("zorix.CommandError", "The component refused or failed the command; the "
                                   "message is the component's text.", errorType);
    module.add_object("Error", errorType);
    module.add_object("TimeoutError", timeoutType);
    module.add_object("CommandError", commandType);

    py::register_exception_translator([](std::exception_ptr failure) {
        if (!failure) {
            return;
        }
        py::object error = LibraryError(failure);
        if (!error) {
            // Leaving with the exception lets pybind11 try its next translator.
            std::rethrow_exception(failure);
        }
        PyErr_SetObject(error.get_type().ptr(), error.ptr());
    });
}

py::object ToPythonError(std::exception_ptr failure) {
    if (py::object error = LibraryError(failure)) {
        return error;
    }
    try {
        // Reached by failures LibraryError does not know, so the caller still gets an Error, even
        // for a std::bad_alloc.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return Instance(errorType, error);
    } catch (...) {
        const std::string message = "the command failed with an exception of unknown type";
        py::list causes;
        causes.append(message);
        return Instance(errorType, message, causes);
    }
}

}  // namespace zorix::python
