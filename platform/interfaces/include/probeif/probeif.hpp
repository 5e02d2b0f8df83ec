// The introspection interface module: what a component tells about itself.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/interfaceTable.hpp>

// GetInterfaces: the interfaces the component serves, as text. GetAcceptedCommands: the commands its
// current state accepts, with the transitions they may take (a JSON array, see the component framework's
// acceptedCommands.hpp). GetModel: the SCXML document of the state chart the component runs. A component
// older than an operation answers that the service offers no such operation.
#define PROBEIF_INTROSPECTION(OPERATION)    \
    OPERATION(GetInterfaces, None)          \
    OPERATION(GetAcceptedCommands, None)    \
    OPERATION(GetModel, None)

// The command interfaces of this module: INTERFACE(module, name, operations). Introspection has no
// error type of its own: its clients' futures hold a coreif::ExceptionErr.
#define PROBEIF_INTERFACES(INTERFACE) INTERFACE(probeif, Introspection, PROBEIF_INTROSPECTION)

namespace probeif {

PROBEIF_INTERFACES(ORKA_RELAY_DECLARE_INTERFACE)

}  // namespace probeif

PROBEIF_INTERFACES(ORKA_RELAY_DECLARE_TYPE_TRAITS)
