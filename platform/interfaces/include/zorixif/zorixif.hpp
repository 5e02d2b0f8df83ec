// The component interface module: the optional command sets of a component, and their error.
// Each operation returns the future of its reply text; a text parameter is the command's argument.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/relayException.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <string>

namespace zorixif {

// The failure of a command: reply futures of the zorixif clients hold it when the service's
// operation failed; the description says why.
class RELAY_INTERFACES_API ExceptionErr : public orka::relay::RelayException {
public:
    explicit ExceptionErr(const std::string& description);
    ~ExceptionErr() override;

    std::string getDesc() const { return what(); }
};

// Recovery from a failure.
class RELAY_INTERFACES_API RecoverCmds {
public:
    virtual ~RecoverCmds();

    virtual boost::future<std::string> Recover() = 0;
};

class RELAY_INTERFACES_API RecoverCmdsAsync : public RecoverCmds {};

// The alerts a component raised.
class RELAY_INTERFACES_API AlertCmds {
public:
    virtual ~AlertCmds();

    virtual boost::future<std::string> ClearAlerts() = 0;
};

class RELAY_INTERFACES_API AlertCmdsAsync : public AlertCmds {};

// Updating the configuration.
class RELAY_INTERFACES_API UpdateCmds {
public:
    virtual ~UpdateCmds();

    virtual boost::future<std::string> Update(const std::string& argument) = 0;
};

class RELAY_INTERFACES_API UpdateCmdsAsync : public UpdateCmds {};

// Running the component's function.
class RELAY_INTERFACES_API FuncCmds {
public:
    virtual ~FuncCmds();

    virtual boost::future<std::string> Run() = 0;
    virtual boost::future<std::string> Idle() = 0;
};

class RELAY_INTERFACES_API FuncCmdsAsync : public FuncCmds {};

// Measurements.
class RELAY_INTERFACES_API MeasCmds {
public:
    virtual ~MeasCmds();

    virtual boost::future<std::string> Measure(const std::string& argument) = 0;
};

class RELAY_INTERFACES_API MeasCmdsAsync : public MeasCmds {};

// Optimisation.
class RELAY_INTERFACES_API OptCmds {
public:
    virtual ~OptCmds();

    virtual boost::future<std::string> Optimise(const std::string& argument) = 0;
};

class RELAY_INTERFACES_API OptCmdsAsync : public OptCmds {};

// The control loop.
class RELAY_INTERFACES_API LoopCmds {
public:
    virtual ~LoopCmds();

    virtual boost::future<std::string> Open() = 0;
    virtual boost::future<std::string> Close() = 0;
};

class RELAY_INTERFACES_API LoopCmdsAsync : public LoopCmds {};

// Suspending the work.
class RELAY_INTERFACES_API SuspCmds {
public:
    virtual ~SuspCmds();

    virtual boost::future<std::string> Suspend() = 0;
    virtual boost::future<std::string> Resume() = 0;
};

class RELAY_INTERFACES_API SuspCmdsAsync : public SuspCmds {};

// The operating modes; a mode list is the text of its mode names.
class RELAY_INTERFACES_API ModeCmds {
public:
    virtual ~ModeCmds();

    virtual boost::future<std::string> GetAvailableModes() = 0;
    virtual boost::future<std::string> GetActiveModes() = 0;
    virtual boost::future<std::string> SetModes(const std::string& argument) = 0;
    virtual boost::future<std::string> SetDeferredModes(const std::string& argument) = 0;
    virtual boost::future<std::string> GetDeferredModes() = 0;
};

class RELAY_INTERFACES_API ModeCmdsAsync : public ModeCmds {};

// Writing the current values back to their source.
class RELAY_INTERFACES_API WriteBackCmds {
public:
    virtual ~WriteBackCmds();

    virtual boost::future<std::string> WriteBack(const std::string& argument) = 0;
};

class RELAY_INTERFACES_API WriteBackCmdsAsync : public WriteBackCmds {};

}  // namespace zorixif

ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::RecoverCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::RecoverCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::AlertCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::AlertCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::UpdateCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::UpdateCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::FuncCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::FuncCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::MeasCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::MeasCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::OptCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::OptCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::LoopCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::LoopCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::SuspCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::SuspCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::ModeCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::ModeCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::WriteBackCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, zorixif::WriteBackCmdsAsync);
