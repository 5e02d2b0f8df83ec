// The core interface module: the standard commands of every component, their error, and the data
// types of the state topic and of the log-level request.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/ps/dataEntity.hpp>
#include <orka/relay/relayException.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <memory>
#include <string>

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

    std::string getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    std::string getState() const { return state_; }
    void setState(const std::string& state) { state_ = state; }

private:
    std::string name_;
    std::string state_;
};

// The standard life-cycle commands; each operation returns the future of its reply text.
class RELAY_INTERFACES_API StdCmds {
public:
    virtual ~StdCmds();

    virtual boost::future<std::string> Init() = 0;
    virtual boost::future<std::string> Enable() = 0;
    virtual boost::future<std::string> Disable() = 0;
    virtual boost::future<std::string> Stop() = 0;
    virtual boost::future<std::string> Reset() = 0;
    virtual boost::future<std::string> Exit() = 0;
    virtual boost::future<std::string> GetState() = 0;
    virtual boost::future<std::string> GetStatus() = 0;
    virtual boost::future<std::string> GetVersion() = 0;
    virtual boost::future<std::string> SetLogLevel(std::shared_ptr<LogInfo> info) = 0;
};

// The client of StdCmds: the service's operations, answered by the remote component. A failed
// operation leaves an ExceptionErr in its future.
class RELAY_INTERFACES_API StdCmdsAsync : public StdCmds {};

}  // namespace coreif

ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, coreif::StdCmds);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, coreif::StdCmdsAsync);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, coreif::State);
