// The client side of the standard component commands: sends any command by name to one component.
#pragma once

#include <zorix/componentFramework/acceptedCommands.hpp>
#include <zorix/componentFramework/export.hpp>

#include <coreif/coreif.hpp>
#include <network/uri.hpp>

#include <boost/thread/future.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorix::componentFramework {

class ServiceDiscovery;

// The log-level record that the "SetLogLevel" command sends.
class ZORIX_API LogInfo : public coreif::LogInfo {
public:
    LogInfo(const std::string& logger, const std::string& level);
    ~LogInfo() override;

    std::unique_ptr<coreif::LogInfo> clone() const override;
    // Always false: a log-level record has no key.
    bool keyEquals(const coreif::LogInfo& other) const override;
    std::unique_ptr<coreif::LogInfo> cloneKey() const override;
    bool hasKey() const override;
    std::string getLevel() const override;
    void setLevel(const std::string& level) override;
    std::string getLogger() const override;
    void setLogger(const std::string& logger) override;

private:
    std::string logger;
    std::string level;
};

namespace detail {
// Reads the "SetLogLevel" argument {"logger": "...", "level": "..."}; throws nlohmann::json's
// exceptions for any other text.
ZORIX_API LogInfo ParseLogLevelArgument(const std::string& args);
}  // namespace detail

// Offers the 30 standard commands by name ("Init", "SetLogLevel", ...) and any command added with
// RegisterCommand. Not safe for RegisterCommand at the same time as another call.
class ZORIX_API CommandRequestor {
public:
    // Takes the argument text of a command and returns the future of its reply text.
    using Handler = std::function<boost::future<std::string>(const std::string&)>;

    // `uri` is glued to each interface name as it stands ("kvt.rr://host:5000/comp/" gives
    // ".../comp/StdCmds"); `replyTimeout` bounds every wait for a reply, the middleware's default
    // when empty. Throws network::uri_syntax_error or the middleware's exception.
    CommandRequestor(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout);

    // The same with middleware properties, for example a CURVE client's keys ("kvt.curve.secretKeyFile")
    // and the component's public key ("kvt.curve.serverKey"), as its service registry entry gives it.
    CommandRequestor(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout,
                     const std::map<std::string, std::string>& properties);

    // Sends to the component registered as `identity` and follows it: once it has registered again at
    // other URIs (restarted on other ports), commands go there. The clients take the component's public
    // key "kvt.curve.serverKey" from its entry and nothing else (see ClientProperties). Throws
    // ZorixException when no such component is registered, the registry cannot be reached, or the entry
    // is refused; once the registry holds an entry that is refused, every send throws why until the
    // component registers again with one that is not.
    CommandRequestor(std::shared_ptr<ServiceDiscovery> discovery, const std::string& identity,
                     std::optional<std::chrono::milliseconds> replyTimeout);

    // The same with middleware properties of this client: its own key pair ("kvt.curve.secretKeyFile"),
    // and the operator's pinned keys ("kvt.curve.knownKeysFile", "kvt.curve.unknownKeys").
    CommandRequestor(std::shared_ptr<ServiceDiscovery> discovery, const std::string& identity,
                     std::optional<std::chrono::milliseconds> replyTimeout,
                     const std::map<std::string, std::string>& properties);
    virtual ~CommandRequestor();

    CommandRequestor(const CommandRequestor&) = delete;
    CommandRequestor& operator=(const CommandRequestor&) = delete;

    // Throws ZorixException "Command '<name>' already registered".
    void RegisterCommand(const std::string& name, Handler handler);

    // Throws ZorixException "Command '<name>' not found; known commands, closest first: ...", the names
    // ordered by their edit distance to `name` (letter case ignored); a failure of the command itself
    // is in the future.
    boost::future<std::string> SendCommandAsync(const std::string& name, const std::string& args);

    // Waits for the reply text. A command that failed at the component throws std::runtime_error
    // with the component's description; a missing reply throws the middleware's exception.
    std::string SendCommandSync(const std::string& name, const std::string& args);

    // Asks which commands the component's current state accepts, with the transitions they may take
    // (GetAcceptedCommands). Throws ZorixException when the component is too old to answer it or its
    // reply cannot be read, and otherwise what SendCommandSync throws.
    std::vector<AcceptedCommand> GetAcceptedCommands();

    // Waits for the reply of a GetAcceptedCommands sent with SendCommandAsync and reads it. Throws as
    // GetAcceptedCommands does, except that a failure at the component leaves as the interface's error.
    static std::vector<AcceptedCommand> ReadAcceptedCommands(boost::future<std::string> reply);

    // Waits for the reply of a GetModel sent with SendCommandAsync: the SCXML document of the component's
    // state chart. Throws ZorixException when the component is too old to answer it, and otherwise as
    // ReadAcceptedCommands does.
    static std::string ReadModel(boost::future<std::string> reply);

private:
    void RegisterStandardCommands();

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zorix::componentFramework
