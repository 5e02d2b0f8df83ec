// The PaxException family: errors that carry the place where they were raised.
#pragma once

#include <orka/error/export.hpp>

#include <orka/relay/relayException.hpp>

#include <string>
#include <typeinfo>
#include <vector>

namespace orka::error {

// The demangled name of a type ("ns::Type"); the mangled name when demangling fails.
ORKA_ERROR_API std::string DemangledTypeName(const std::type_info& type);

namespace icd {

// What an error offers to the middleware that serializes it; the slots follow what().
class ORKA_ERROR_API PaxSerializableException : public orka::relay::RelayException {
public:
    explicit PaxSerializableException(const std::string& message);
    PaxSerializableException(const PaxSerializableException&) = default;
    PaxSerializableException& operator=(const PaxSerializableException&) = default;
    ~PaxSerializableException() override;

    virtual std::string getPaxType() const = 0;
    virtual std::string getPaxMethodName() const = 0;
    virtual std::string getPaxClassName() const = 0;
    virtual std::string getPaxFileName() const = 0;
    virtual std::string getPaxHostName() const = 0;
    virtual std::string getPaxStackTrace() const = 0;
    virtual std::vector<std::string> getPaxExceptionStack() const = 0;
    virtual std::string getPaxMessage() const = 0;
    virtual std::string getPaxDetails() const = 0;
    virtual std::string getPaxCreationDate() const = 0;
};

}  // namespace icd

// Holds the source context set by the raise site; the host name and the creation date
// (UTC, ISO 8601) are taken when the error is constructed.
class ORKA_ERROR_API PaxException : public icd::PaxSerializableException {
public:
    explicit PaxException(const std::string& message);
    PaxException(const PaxException&) = default;
    PaxException& operator=(const PaxException&) = default;
    ~PaxException() override;

    void SetFileName(const std::string& fileName);
    void SetFunctionName(const std::string& functionName);
    void SetLineNumber(unsigned lineNumber);
    void SetClassName(const std::string& className);
    void SetPaxExceptionStack(const std::vector<std::string>& exceptionStack);
    void SetDetails(const std::string& details);

    // The demangled name of the most derived type of this error.
    std::string GetTypeName() const;
    unsigned GetLineNumber() const;

    // getPaxType() is GetTypeName(); getPaxStackTrace() is the exception stack, one entry a line.
    std::string getPaxType() const override;
    std::string getPaxMethodName() const override;
    std::string getPaxClassName() const override;
    std::string getPaxFileName() const override;
    std::string getPaxHostName() const override;
    std::string getPaxStackTrace() const override;
    std::vector<std::string> getPaxExceptionStack() const override;
    std::string getPaxMessage() const override;
    std::string getPaxDetails() const override;
    std::string getPaxCreationDate() const override;

private:
    std::string fileName;
    std::string functionName;
    unsigned lineNumber = 0;
    std::string className;
    std::vector<std::string> exceptionStack;
    std::string details;
    std::string hostName;
    std::string creationDate;
};

// The base of the errors of the products built on the platform.
class ORKA_ERROR_API PaxBaseException : public PaxException {
public:
    explicit PaxBaseException(const std::string& message);
    PaxBaseException(const PaxBaseException&) = default;
    PaxBaseException& operator=(const PaxBaseException&) = default;
    ~PaxBaseException() override;
};

}  // namespace orka::error
