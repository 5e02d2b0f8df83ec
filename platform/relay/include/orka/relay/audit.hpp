// The audit trail of the middleware: the logger on which every server records each command it
// receives and each client it refuses.
#pragma once

namespace orka::relay {

// Its level is fixed at INFO: a program must not let a remote command (SetLogLevel) silence it.
inline constexpr const char* auditLoggerName = "orka.relay.audit";

}  // namespace orka::relay
