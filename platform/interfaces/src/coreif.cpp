#include <coreif/coreif.hpp>

#include "interfaceRegistration.hpp"

#include <orka/relay/wireCodec.hpp>

ORKA_RELAY_TYPE_NAMES(coreif::StdCmds, "coreif");
ORKA_RELAY_TYPE_NAMES(coreif::StdCmdsAsync, "coreif");
ORKA_RELAY_TYPE_NAMES(coreif::State, "coreif");

namespace coreif {

using namespace orka::relay;

ExceptionErr::ExceptionErr(const std::string& description) : RelayException(description) {}
ExceptionErr::~ExceptionErr() = default;
LogInfo::~LogInfo() = default;
State::~State() = default;
StdCmds::~StdCmds() = default;

namespace {

// The log-level record a service receives.
class ReceivedLogInfo final : public LogInfo {
public:
    ReceivedLogInfo(std::string logger, std::string level) : logger_(std::move(logger)), level_(std::move(level)) {}

    std::unique_ptr<LogInfo> clone() const override { return std::make_unique<ReceivedLogInfo>(*this); }
    bool keyEquals(const LogInfo&) const override { return false; }
    std::unique_ptr<LogInfo> cloneKey() const override { return clone(); }
    bool hasKey() const override { return false; }
    std::string getLevel() const override { return level_; }
    void setLevel(const std::string& level) override { level_ = level; }
    std::string getLogger() const override { return logger_; }
    void setLogger(const std::string& logger) override { logger_ = logger; }

private:
    std::string logger_;
    std::string level_;
};

std::string encodeLogInfo(const LogInfo& info) {
    WireWriter writer;
    writer.writeText(info.getLogger());
    writer.writeText(info.getLevel());
    return writer.take();
}

std::shared_ptr<LogInfo> decodeLogInfo(const std::string& bytes) {
    WireReader reader(bytes);
    std::string logger = reader.readText();
    std::string level = reader.readText();
    reader.expectEnd();
    return std::make_shared<ReceivedLogInfo>(std::move(logger), std::move(level));
}

class StdCmdsClient final : public interfaces::ClientOf<StdCmdsAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> Init() override { return call("Init"); }
    boost::future<std::string> Enable() override { return call("Enable"); }
    boost::future<std::string> Disable() override { return call("Disable"); }
    boost::future<std::string> Stop() override { return call("Stop"); }
    boost::future<std::string> Reset() override { return call("Reset"); }
    boost::future<std::string> Exit() override { return call("Exit"); }
    boost::future<std::string> GetState() override { return call("GetState"); }
    boost::future<std::string> GetStatus() override { return call("GetStatus"); }
    boost::future<std::string> GetVersion() override { return call("GetVersion"); }

    boost::future<std::string> SetLogLevel(std::shared_ptr<LogInfo> info) override {
        if (!info) {
            throw RelayException("SetLogLevel needs a LogInfo, not a null pointer");
        }
        return call("SetLogLevel", encodeLogInfo(*info));
    }
};

const rr::OperationTable<StdCmds> stdCmdsOperations{
    {"Init", rr::withoutArgument(&StdCmds::Init)},
    {"Enable", rr::withoutArgument(&StdCmds::Enable)},
    {"Disable", rr::withoutArgument(&StdCmds::Disable)},
    {"Stop", rr::withoutArgument(&StdCmds::Stop)},
    {"Reset", rr::withoutArgument(&StdCmds::Reset)},
    {"Exit", rr::withoutArgument(&StdCmds::Exit)},
    {"GetState", rr::withoutArgument(&StdCmds::GetState)},
    {"GetStatus", rr::withoutArgument(&StdCmds::GetStatus)},
    {"GetVersion", rr::withoutArgument(&StdCmds::GetVersion)},
    {"SetLogLevel", [](StdCmds& service, const std::string& argument) { return service.SetLogLevel(decodeLogInfo(argument)); }},
};

DataCodec<State> stateCodec() {
    return {
        [] { return std::make_shared<State>(); },
        [](const State& state) {
            WireWriter writer;
            writer.writeText(state.getName());
            writer.writeText(state.getState());
            return writer.take();
        },
        [](const std::string& bytes) {
            WireReader reader(bytes);
            auto state = std::make_shared<State>();
            state->setName(reader.readText());
            state->setState(reader.readText());
            reader.expectEnd();
            return state;
        },
    };
}

const bool registered =
    interfaces::registerInterface<StdCmds, StdCmdsAsync, StdCmdsClient>(
        stdCmdsOperations, [](const std::string& description) { return boost::copy_exception(ExceptionErr(description)); }) &&
    TypeRegistry::instance().add(RelayTypeTraits<State>::libraryName, RelayTypeTraits<State>::name, stateCodec());

}  // namespace
}  // namespace coreif
