// The properties of kvt: their names, their defaults and the reading of their values.
#pragma once

#include <orka/relay/properties.hpp>

#include <affine/thread.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace orka::relay::kvt::property {

inline constexpr const char* replyTime = "kvt.rr.replyTimeMs";
inline constexpr const char* clientQueueLength = "kvt.rr.clientQueueLength";
inline constexpr const char* clientRequestsInService = "kvt.rr.clientRequestsInService";
inline constexpr const char* queueBytes = "kvt.rr.queueBytes";
inline constexpr const char* serverCpus = "kvt.rr.serverCpus";
inline constexpr const char* serverPriority = "kvt.rr.serverPriority";
// The ZeroMQ I/O threads of the process: set in the environment variable only, before the first use.
inline constexpr const char* ioCpus = "kvt.ioCpus";
inline constexpr const char* ioPriority = "kvt.ioPriority";
inline constexpr const char* slowJoinerDelay = "kvt.ps.slowJoinerDelayMs";
inline constexpr const char* subscriberQueueLength = "kvt.ps.subscriberQueueLength";
inline constexpr const char* publisherQueueBytes = "kvt.ps.queueBytes";
inline constexpr const char* maxSubscribers = "kvt.ps.maxSubscribers";
inline constexpr const char* heartbeat = "kvt.ps.heartbeatMs";
inline constexpr const char* deliveryCpus = "kvt.ps.deliveryCpus";
inline constexpr const char* deliveryPriority = "kvt.ps.deliveryPriority";
inline constexpr const char* maxMessageBytes = "kvt.maxMessageBytes";
inline constexpr const char* handshakeTimeout = "kvt.handshakeTimeoutMs";
inline constexpr const char* connectionsPerSecond = "kvt.connectionsPerSecond";
inline constexpr const char* warningInterval = "kvt.warningIntervalMs";
inline constexpr const char* security = "kvt.security";
inline constexpr const char* secretKeyFile = "kvt.curve.secretKeyFile";
inline constexpr const char* allowedClientsFile = "kvt.curve.allowedClientsFile";
inline constexpr const char* serverKey = "kvt.curve.serverKey";
inline constexpr const char* serverKeyFile = "kvt.curve.serverKeyFile";
inline constexpr const char* auditFile = "kvt.audit.file";
inline constexpr const char* auditMaxFileBytes = "kvt.audit.maxFileBytes";
inline constexpr const char* auditBackupFiles = "kvt.audit.backupFiles";

// The environment variable whose "name=value;name=value" entries override the built-in defaults
// for every object of the process, including those made by programs that pass no properties.
inline constexpr const char* environmentVariable = "ORKA_RELAY_PROPERTIES";

// The built-in defaults overridden by the environment variable's entries. Throws RelayException
// for a malformed variable or an unknown kvt property in it.
Properties defaults();

// `given` over `defaults`; throws RelayException for a "kvt." property that kvt does not know, so
// that a misspelt security setting is not silently ignored, and for one of the process (kvt.ioCpus,
// kvt.ioPriority) that differs from the defaults, since one object cannot change it.
Properties merge(const Properties& defaults, const Properties& given);

// The value of a property that `merge` has filled in; throws RelayException for a value that is not
// a count of milliseconds (0 or more) or a count (1 or more).
std::chrono::milliseconds milliseconds(const Properties& properties, const std::string& name);
std::size_t count(const Properties& properties, const std::string& name);

// The value, empty when the property is not set.
std::string text(const Properties& properties, const std::string& name);

// Where the serving thread of a server runs (kvt.rr.serverCpus, kvt.rr.serverPriority), a
// subscription's delivery thread (kvt.ps.deliveryCpus, kvt.ps.deliveryPriority), or the process's
// ZeroMQ I/O threads (kvt.ioCpus, kvt.ioPriority): their CPUs and real-time priority when set. Throws
// RelayException for a value that is not a CPU list ("0,2-3") or a priority from 1 to 99.
affine::NumaPolicies servingThreadPolicies(const Properties& properties);
affine::NumaPolicies deliveryThreadPolicies(const Properties& properties);
affine::NumaPolicies ioThreadPolicies(const Properties& properties);

// Tries `policies` on a short-lived thread, so that a placement the system refuses (a real-time
// priority without the right to it, say) is an error now rather than a log line once the thread runs.
// Throws RelayException starting with `what`.
void checkPlacement(const affine::NumaPolicies& policies, const std::string& what);

}  // namespace orka::relay::kvt::property
