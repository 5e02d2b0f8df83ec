// The component interface module: the optional command sets of a component, and their error.
// Each operation returns the future of its reply text; a text parameter is the command's argument.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/interfaceTable.hpp>
#include <orka/relay/relayException.hpp>

#include <string>

// Recovery from a failure.
#define ZORIXIF_RECOVER_CMDS(OPERATION) OPERATION(Recover, None)

// The alerts a component raised.
#define ZORIXIF_ALERT_CMDS(OPERATION) OPERATION(ClearAlerts, None)

// Updating the configuration.
#define ZORIXIF_UPDATE_CMDS(OPERATION) OPERATION(Update, Text)

// Running the component's function.
#define ZORIXIF_FUNC_CMDS(OPERATION) \
    OPERATION(Run, None)             \
    OPERATION(Idle, None)

// Measurements.
#define ZORIXIF_MEAS_CMDS(OPERATION) OPERATION(Measure, Text)

// Optimisation.
#define ZORIXIF_OPT_CMDS(OPERATION) OPERATION(Optimise, Text)

// The control loop.
#define ZORIXIF_LOOP_CMDS(OPERATION) \
    OPERATION(Open, None)            \
    OPERATION(Close, None)

// Suspending the work.
#define ZORIXIF_SUSP_CMDS(OPERATION) \
    OPERATION(Suspend, None)         \
    OPERATION(Resume, None)

// The operating modes; a mode list is the text of its mode names.
#define ZORIXIF_MODE_CMDS(OPERATION)    \
    OPERATION(GetAvailableModes, None)  \
    OPERATION(GetActiveModes, None)     \
    OPERATION(SetModes, Text)           \
    OPERATION(SetDeferredModes, Text)   \
    OPERATION(GetDeferredModes, None)

// Writing the current values back to their source.
#define ZORIXIF_WRITE_BACK_CMDS(OPERATION) OPERATION(WriteBack, Text)

// The command interfaces of this module: INTERFACE(module, name, operations).
#define ZORIXIF_INTERFACES(INTERFACE)                          \
    INTERFACE(zorixif, RecoverCmds, ZORIXIF_RECOVER_CMDS)      \
    INTERFACE(zorixif, AlertCmds, ZORIXIF_ALERT_CMDS)          \
    INTERFACE(zorixif, UpdateCmds, ZORIXIF_UPDATE_CMDS)        \
    INTERFACE(zorixif, FuncCmds, ZORIXIF_FUNC_CMDS)            \
    INTERFACE(zorixif, MeasCmds, ZORIXIF_MEAS_CMDS)            \
    INTERFACE(zorixif, OptCmds, ZORIXIF_OPT_CMDS)              \
    INTERFACE(zorixif, LoopCmds, ZORIXIF_LOOP_CMDS)            \
    INTERFACE(zorixif, SuspCmds, ZORIXIF_SUSP_CMDS)            \
    INTERFACE(zorixif, ModeCmds, ZORIXIF_MODE_CMDS)            \
    INTERFACE(zorixif, WriteBackCmds, ZORIXIF_WRITE_BACK_CMDS)

namespace zorixif {

// The failure of a command: reply futures of the zorixif clients hold it when the service's
// operation failed; the description says why.
class RELAY_INTERFACES_API ExceptionErr : public orka::relay::RelayException {
public:
    explicit ExceptionErr(const std::string& description);
    ~ExceptionErr() override;

    std::string getDesc() const { return what(); }
};

ZORIXIF_INTERFACES(ORKA_RELAY_DECLARE_INTERFACE)

}  // namespace zorixif

ZORIXIF_INTERFACES(ORKA_RELAY_DECLARE_TYPE_TRAITS)
