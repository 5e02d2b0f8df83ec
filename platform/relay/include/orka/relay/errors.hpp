// The failures the middleware itself reports.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/relayException.hpp>

namespace orka::relay {

// A request whose reply did not arrive within the client's reply time.
class ORKA_RELAY_API ReplyTimeout : public RelayException {
public:
    using RelayException::RelayException;
};

// A request the server refused to take because its queue was full; it was not executed.
class ORKA_RELAY_API ServerBusy : public RelayException {
public:
    using RelayException::RelayException;
};

// A connection the other side refused during its security handshake: a client without the keys
// the server asks for, with a key the server does not allow, or with a wrong server key.
class ORKA_RELAY_API AccessRefused : public RelayException {
public:
    using RelayException::RelayException;
};

}  // namespace orka::relay
