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

}  // namespace orka::relay
