// The base of every error raised by the middleware and by the libraries built on it.
#pragma once

#include <orka/error/export.hpp>

#include <stdexcept>
#include <string>

namespace orka::relay {

class ORKA_ERROR_API RelayException : public std::runtime_error {
public:
    explicit RelayException(const std::string& message);
    RelayException(const RelayException&) = default;
    RelayException& operator=(const RelayException&) = default;
    ~RelayException() override;
};

}  // namespace orka::relay
