/*
 * Implements errors that carry their raise context. Construction records the host name and the UTC
 * time, the raise site then fills in the rest through the setters, and the getters return copies
 * of the stored values. The type name is not stored but worked out from the dynamic type when
 * asked for.
 */
#include <orka/error/paxException.hpp>

#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace orka::error {
namespace {

std::string LocalHostName() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    // The last byte is withheld from gethostname and stays zero, so even a truncated name is
    // terminated. On failure the host name is empty and construction of the error goes on.
    if (gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return name.data();
}

std::string CurrentUtcDate() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The sizeof of the pattern counts its terminator: 20 characters plus one, exactly what
    // strftime needs for a four-digit year.
    std::array<char, sizeof "YYYY-MM-DDThh:mm:ssZ"> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}

}  // namespace

std::string DemangledTypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it must be released with free rather
    // than delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

namespace icd {

PaxSerializableException::PaxSerializableException(const std::string& message)
    : orka::relay::RelayException(message) {}

PaxSerializableException::~PaxSerializableException() = default;

}  // namespace icd

PaxException::PaxException(const std::string& message)
    : icd::PaxSerializableException(message), hostName(LocalHostName()), creationDate(CurrentUtcDate()) {}

PaxException::~PaxException() = default;

void PaxException::SetFileName(const std::string& name) { fileName = name; }
void PaxException::SetFunctionName(const std::string& name) { functionName = name; }
void PaxException::SetLineNumber(unsigned line) { lineNumber = line; }
void PaxException::SetClassName(const std::string& name) { className = name; }
void PaxException::SetPaxExceptionStack(const std::vector<std::string>& stack) { exceptionStack = stack; }
void PaxException::SetDetails(const std::string& text) { details = text; }

// Dereferencing `this` gives the most derived type, so subclasses need no override; an error
// copied into a base object reports the base's name.
std::string PaxException::GetTypeName() const { return DemangledTypeName(typeid(*this)); }
unsigned PaxException::GetLineNumber() const { return lineNumber; }

std::string PaxException::getPaxType() const { return GetTypeName(); }
std::string PaxException::getPaxMethodName() const { return functionName; }
std::string PaxException::getPaxClassName() const { return className; }
std::string PaxException::getPaxFileName() const { return fileName; }
std::string PaxException::getPaxHostName() const { return hostName; }

// Every entry ends with a newline, the last one too: {"first", "second"} gives "first\nsecond\n",
// and an empty stack gives an empty string.
std::string PaxException::getPaxStackTrace() const {
    std::string trace;
    for (const auto& entry : exceptionStack) {
        trace += entry + '\n';
    }
    return trace;
}

std::vector<std::string> PaxException::getPaxExceptionStack() const { return exceptionStack; }
// The message is held by the std::runtime_error base, so no second copy is kept here.
std::string PaxException::getPaxMessage() const { return what(); }
std::string PaxException::getPaxDetails() const { return details; }
std::string PaxException::getPaxCreationDate() const { return creationDate; }

PaxBaseException::PaxBaseException(const std::string& message) : PaxException(message) {}

PaxBaseException::~PaxBaseException() = default;

}  // namespace orka::error
