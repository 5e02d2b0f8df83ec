/*
 * Registers the coreif interfaces and the State sample type with the middleware and supplies the
 * encodings they need. A LogInfo travels as two texts, logger then level: the client side writes
 * them with encodeLogInfo, and the service side rebuilds them with decodeLogInfo before calling
 * the implementation. State has a codec of its own. Registration runs while the namespace-scope
 * constants are initialised, and the two LogInfo macros must be defined before the interface table
 * is expanded below them.
 */
#include <coreif/coreif.hpp>

#include "interfaceRegistration.hpp"

#include <orka/relay/wireCodec.hpp>

COREIF_INTERFACES(ORKA_RELAY_DEFINE_TYPE_NAMES)
ORKA_RELAY_TYPE_NAMES(coreif::State, "coreif");

namespace coreif {

using namespace orka::relay;

ExceptionErr::ExceptionErr(const std::string& description) : RelayException(description) {}
ExceptionErr::~ExceptionErr() = default;
LogInfo::~LogInfo() = default;
State::~State() = default;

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

// Runs while the argument of the client's call() is evaluated, so a null record throws straight
// out of the operation and no request is made; the error does not arrive through the future.
std::string encodeLogInfo(const char* operation, const std::shared_ptr<LogInfo>& info) {
    if (!info) {
        throw RelayException(std::string(operation) + " needs a LogInfo, not a null pointer");
    }
    WireWriter writer;
    writer.writeText(info->getLogger());
    writer.writeText(info->getLevel());
    return writer.take();
}

// Must read the fields in the order in which encodeLogInfo writes them; both are plain texts, so
// swapped fields would go unnoticed.
std::shared_ptr<LogInfo> decodeLogInfo(const std::string& bytes) {
    WireReader reader(bytes);
    std::string logger = reader.readText();
    std::string level = reader.readText();
    reader.expectEnd();
    return std::make_shared<ReceivedLogInfo>(std::move(logger), std::move(level));
}

// An operation that takes a log-level record, sent as its encoded fields.
template <class I>
rr::Operation<I> withLogInfo(boost::future<std::string> (I::*operation)(std::shared_ptr<LogInfo>)) {
    // Decoding comes first on each call, so an exception from it leaves before the implementation
    // is entered.
    return [operation](I& implementation, const std::string& argument) {
        return (implementation.*operation)(decodeLogInfo(argument));
    };
}

boost::exception_ptr makeError(const std::string& description) { return boost::copy_exception(ExceptionErr(description)); }

DataCodec<State> stateCodec() {
    return {
        [] { return std::make_shared<State>(); },
        [](const State& state, std::string& encoded) {
            // The caller's string is moved into the writer and assigned back from take(); nothing
            // may read `encoded` in between.
            WireWriter writer(std::move(encoded));
            writer.writeText(state.getName());
            writer.writeText(state.getState());
            encoded = writer.take();
        },
        [](const std::string& bytes) {
            WireReader reader(bytes);
            std::string name = reader.readText();
            std::string state = reader.readText();
            reader.expectEnd();
            return std::make_shared<State>(std::move(name), std::move(state));
        },
    };
}

// The constant exists so that add() runs during static initialisation.
const bool stateRegistered =
    TypeRegistry::instance().add(RelayTypeTraits<State>::libraryName, RelayTypeTraits<State>::name, stateCodec());

}  // namespace

// The macro uses the operation's parameter by name, so the LogInfo parameter list must call it
// `info`.
#define ORKA_RELAY_CALL_LogInfo(Operation) call(#Operation, encodeLogInfo(#Operation, info))
#define ORKA_RELAY_SERVE_LogInfo withLogInfo

COREIF_INTERFACES(ORKA_RELAY_DEFINE_INTERFACE)

}  // namespace coreif
