// The core interface module: the standard commands of every component, their error, and the data
// types of the state topic and of the log-level request.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/interfaceTable.hpp>
#include <orka/relay/ps/dataEntity.hpp>
#include <orka/relay/relayException.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <memory>
#include <string>

// The standard life-cycle commands.
#define COREIF_STD_CMDS(OPERATION) \
    OPERATION(Init, None)          \
    OPERATION(Enable, None)        \
    OPERATION(Disable, None)       \
    OPERATION(Stop, None)          \
    OPERATION(Reset, None)         \
    OPERATION(Exit, None)          \
    OPERATION(GetState, None)      \
    OPERATION(GetStatus, None)     \
    OPERATION(GetVersion, None)    \
    OPERATION(SetLogLevel, LogInfo)

// The command interfaces of this module: INTERFACE(module, name, operations).
#define COREIF_INTERFACES(INTERFACE) INTERFACE(coreif, StdCmds, COREIF_STD_CMDS)

// The argument kind LogInfo: the record of the level to give a logger.
#define ORKA_RELAY_PARAMETERS_LogInfo std::shared_ptr<coreif::LogInfo> info
#define ORKA_RELAY_ARGUMENTS_LogInfo std::move(info)

namespace coreif {

// The failure of a command: reply futures of the coreif and probeif clients hold it when the
// service's operation failed; the description says why.
class RELAY_INTERFACES_API ExceptionErr : public orka::relay::RelayException {
public:
    explicit ExceptionErr(const std::string& description);
    ~ExceptionErr() override;

    std::string getDesc() const { return what(); }
};

// The level to give a logger of a component. Abstract: the requestor supplies its own record.
class RELAY_INTERFACES_API LogInfo : public orka::relay::ps::DataEntity<LogInfo> {
public:
    ~LogInfo() override;

    virtual std::string getLevel() const = 0;
    virtual void setLevel(const std::string& level) = 0;
    virtual std::string getLogger() const = 0;
    virtual void setLogger(const std::string& logger) = 0;
};

// A sample of the state topic: the publisher's name and its state text.
class RELAY_INTERFACES_API State : public orka::relay::ps::DataEntity<State> {
public:
    State() = default;
    State(std::string name, std::string state) : name_(std::move(name)), state_(std::move(state)) {}
    ~State() override;

    std::unique_ptr<State> clone() const override { return std::make_unique<State>(*this); }
    bool keyEquals(const State&) const override { return false; }
    std::unique_ptr<State> cloneKey() const override { return clone(); }
    bool hasKey() const override { return false; }

    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    const std::string& getState() const { return state_; }
    void setState(const std::string& state) { state_ = state; }

private:
    std::string name_;
    std::string state_;
};

COREIF_INTERFACES(ORKA_RELAY_DECLARE_INTERFACE)

}  // namespace coreif

COREIF_INTERFACES(ORKA_RELAY_DECLARE_TYPE_TRAITS)
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, coreif::State);
