// The component interface module: the optional command sets of a component, and their error.
// Each operation returns the future of its reply text; a text parameter is the command's argument.
#pragma once

#include <orka/relay/relayException.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <string>

#define ZORIXIF_API [[gnu::visibility("default")]]

namespace zorixif {

// The failure of a command: reply futures of the zorixif clients hold it when the service's
// operation failed; the description says why.
class ZORIXIF_API ExceptionErr : public orka::relay::RelayException {
public:
    explicit ExceptionErr(const std::string& description);
    ~ExceptionErr() override;

    std::string getDesc() const { return what(); }
};

// Recovery from a failure.
class ZORIXIF_API RecoverCmds {
public:
    virtual ~RecoverCmds();

    virtual boost::future<std::string> Recover() = 0;
};

class ZORIXIF_API RecoverCmdsAsync : public RecoverCmds {};

// The alerts a component raised.
class ZORIXIF_API AlertCmds {
public:
    virtual ~AlertCmds();

    virtual boost::future<std::string> ClearAlerts() = 0;
};

class ZORIXIF_API AlertCmdsAsync : public AlertCmds {};

// Updating the configuration.
class ZORIXIF_API UpdateCmds {
public:
    virtual ~UpdateCmds();

    virtual boost::future<std::string> Update(const std::string& argument) = 0;
};

class ZORIXIF_API UpdateCmdsAsync : public UpdateCmds {};

// Running the component's function.
class ZORIXIF_API FuncCmds {
public:
    virtual ~FuncCmds();

    virtual boost::future<std::string> Run() = 0;
    virtual boost::future<std::string> Idle() = 0;
};

class ZORIXIF_API FuncCmdsAsync : public FuncCmds {};

// Measurements.
class ZORIXIF_API MeasCmds {
public:
    virtual ~MeasCmds();

    virtual boost::future<std::string> Measure(const std::string& argument) = 0;
};

class ZORIXIF_API MeasCmdsAsync : public MeasCmds {};

// Optimisation.
class ZORIXIF_API OptCmds {
public:
    virtual ~OptCmds();

    virtual boost::future<std::string> Optimise(const std::string& argument) = 0;
};

class ZORIXIF_API OptCmdsAsync : public OptCmds {};

// The control loop.
class ZORIXIF_API LoopCmds {
public:
    virtual ~LoopCmds();

    virtual boost::future<std::string> Open() = 0;
    virtual boost::future<std::string> Close() = 0;
};

class ZORIXIF_API LoopCmdsAsync : public LoopCmds {};

// Suspending the work.
class ZORIXIF_API SuspCmds {
public:
    virtual ~SuspCmds();

    virtual boost::future<std::string> Suspend() = 0;
    virtual boost::future<std::string> Resume() = 0;
};

class ZORIXIF_API SuspCmdsAsync : public SuspCmds {};

// The operating modes; a mode list is the text of its mode names.
class ZORIXIF_API ModeCmds {
public:
    virtual ~ModeCmds();

    virtual boost::future<std::string> GetAvailableModes() = 0;
    virtual boost::future<std::string> GetActiveModes() = 0;
    virtual boost::future<std::string> SetModes(const std::string& argument) = 0;
    virtual boost::future<std::string> SetDeferredModes(const std::string& argument) = 0;
    virtual boost::future<std::string> GetDeferredModes() = 0;
};

class ZORIXIF_API ModeCmdsAsync : public ModeCmds {};

// Writing the current values back to their source.
class ZORIXIF_API WriteBackCmds {
public:
    virtual ~WriteBackCmds();

    virtual boost::future<std::string> WriteBack(const std::string& argument) = 0;
};

class ZORIXIF_API WriteBackCmdsAsync : public WriteBackCmds {};

}  // namespace zorixif

ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::RecoverCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::RecoverCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::AlertCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::AlertCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::UpdateCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::UpdateCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::FuncCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::FuncCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::MeasCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::MeasCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::OptCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::OptCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::LoopCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::LoopCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::SuspCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::SuspCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::ModeCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::ModeCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::WriteBackCmds);
ORKA_RELAY_TYPE_TRAITS(ZORIXIF_API, zorixif::WriteBackCmdsAsync);
