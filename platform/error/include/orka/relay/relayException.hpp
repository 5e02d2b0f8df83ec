// The base of every error raised by the middleware and by the libraries built on it.
#pragma once

#include <stdexcept>
#include <string>

namespace orka::relay {

class [[gnu::visibility("default")]] RelayException : public std::runtime_error {
public:
    explicit RelayException(const std::string& message);
    RelayException(const RelayException&) = default;
    RelayException& operator=(const RelayException&) = default;
    ~RelayException() override;
};

}  // namespace orka::relay
