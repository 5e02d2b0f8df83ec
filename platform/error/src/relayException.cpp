/*
 * Passes the message on to std::runtime_error, which stores it for what().
 */
#include <orka/relay/relayException.hpp>

namespace orka::relay {

RelayException::RelayException(const std::string& message) : std::runtime_error(message) {}

RelayException::~RelayException() = default;

}  // namespace orka::relay
