#include "etcdRegistry.hpp"

#include "etcdGateway.hpp"

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/logging/logging.hpp>

#include <fmt/format.h>
#include <log4cplus/loggingmacros.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace zorix::componentFramework::detail {

namespace {

using nlohmann::json;

const std::string keyPrefix = "/zorix/components/";
// The end of the prefix's range: the prefix with its last byte ('/') raised by one.
const std::string keyPrefixEnd = "/zorix/components0";
constexpr std::int64_t defaultTtlSeconds = 5;
const char* const defaultListenAddress = "127.0.0.1";
const char* const defaultPort = "2379";

struct EtcdSettings {
    std::vector<std::string> members;
    std::string listenAddress = defaultListenAddress;
    std::int64_t ttlSeconds = defaultTtlSeconds;
    EtcdAccess access;
};

std::vector<std::string> SplitList(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find(separator, begin), text.size());
        parts.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// A file that holds a secret: readable by its owner only, like the middleware's secret key files.
void CheckPrivate(const std::string& path, const char* parameter) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        ZORIX_THROW(fmt::format("the file '{}' of {}= cannot be read: {}", path, parameter, std::strerror(errno)));
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ZORIX_THROW(fmt::format("the file '{}' of {}= can be read by other users; make it private: chmod 600 {}",
                                path, parameter, path));
    }
}

// The first line of the password file, which the setup script writes with a newline.
std::string ReadPassword(const std::string& path) {
    CheckPrivate(path, "passwordFile");
    std::ifstream file(path);
    std::string password;
    std::getline(file, password);
    if (password.empty()) {
        ZORIX_THROW(fmt::format("the password file '{}' is empty: write the etcd user's password on its first line",
                                path));
    }
    return password;
}

// Userinfo names the user; a password there would show in process listings and logs.
void ReadUserInfo(const network::uri& endpoint, EtcdAccess& access) {
    const std::string_view userInfo = endpoint.user_info();
    if (userInfo.find(':') != std::string_view::npos) {
        ZORIX_THROW(fmt::format("the registry endpoint etcd://{}:***@{} carries a password, which every process "
                                "listing and log would show: write it into a file readable by you only (chmod 600) "
                                "and give user={}&passwordFile=FILE instead",
                                userInfo.substr(0, userInfo.find(':')), endpoint.host(),
                                userInfo.substr(0, userInfo.find(':'))));
    }
    access.user = userInfo;
}

void CheckAccess(const network::uri& endpoint, const std::string& passwordFile, EtcdAccess& access) {
    if (access.certFile.empty() != access.keyFile.empty()) {
        ZORIX_THROW(fmt::format("{} names only one of cert= and key=: a client certificate needs both",
                                endpoint.string()));
    }
    if (!access.keyFile.empty()) {
        CheckPrivate(access.keyFile, "key");
    }
    if (access.user.empty() != passwordFile.empty()) {
        ZORIX_THROW(fmt::format("{} names {}: an etcd user needs both user=NAME and passwordFile=FILE",
                                endpoint.string(), access.user.empty() ? "a password file but no user" : "a user but no password file"));
    }
    if (!passwordFile.empty()) {
        access.password = ReadPassword(passwordFile);
    }
    access.tls = access.tls || !access.caFile.empty() || !access.certFile.empty();
}

EtcdSettings ReadSettings(const network::uri& endpoint) {
    EtcdSettings settings;
    if (endpoint.host().empty()) {
        ZORIX_THROW(fmt::format("{} names no etcd member: use etcd://HOST:PORT", endpoint.string()));
    }
    ReadUserInfo(endpoint, settings.access);
    const std::string host(endpoint.host());
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    settings.members.push_back(bracketed + ":" + (endpoint.port().empty() ? defaultPort : std::string(endpoint.port())));
    std::string passwordFile;
    for (const std::string& parameter : SplitList(endpoint.query(), '&')) {
        if (parameter.empty()) {
            continue;
        }
        const std::size_t equals = parameter.find('=');
        const std::string name = parameter.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : parameter.substr(equals + 1);
        if (name == "endpoints") {
            for (const std::string& member : SplitList(value, ',')) {
                if (!member.empty()) {
                    settings.members.push_back(member);
                }
            }
        } else if (name == "listen" && !value.empty()) {
            settings.listenAddress = value;
        } else if (name == "ttl") {
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), settings.ttlSeconds);
            if (error != std::errc() || end != value.data() + value.size() || settings.ttlSeconds < 2) {
                ZORIX_THROW(fmt::format("ttl={} in {} is not a lease time: give whole seconds, at least 2", value,
                                        endpoint.string()));
            }
        } else if (name == "tls" && (value == "0" || value == "1")) {
            settings.access.tls = value == "1";
        } else if (name == "cacert" && !value.empty()) {
            settings.access.caFile = value;
        } else if (name == "cert" && !value.empty()) {
            settings.access.certFile = value;
        } else if (name == "key" && !value.empty()) {
            settings.access.keyFile = value;
        } else if (name == "user" && !value.empty()) {
            settings.access.user = value;
        } else if (name == "passwordFile" && !value.empty()) {
            passwordFile = value;
        } else {
            ZORIX_THROW(fmt::format("unknown parameter '{}' in {}: etcd endpoints take endpoints=HOST:PORT,..., "
                                    "listen=ADDRESS, ttl=SECONDS, tls=0|1, cacert=FILE, cert=FILE, key=FILE, "
                                    "user=NAME and passwordFile=FILE",
                                    parameter, endpoint.string()));
        }
    }
    CheckAccess(endpoint, passwordFile, settings.access);
    return settings;
}

// Identities become keys and URI paths: one path segment of plain characters.
void CheckIdentity(const std::string& identity) {
    const bool plain = !identity.empty() && std::all_of(identity.begin(), identity.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
    if (!plain || identity == "." || identity == "..") {
        ZORIX_THROW(fmt::format("'{}' cannot be a component identity in the service registry: use letters, digits, "
                                "'-', '_' and '.'",
                                identity));
    }
}

// etcd's JSON gateway writes 64-bit integers as texts and leaves out zero values.
std::int64_t Integer(const json& object, const char* name) {
    if (!object.contains(name)) {
        return 0;
    }
    const json& value = object.at(name);
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

std::string KeyOf(const std::string& identity) { return keyPrefix + identity; }

std::string IdentityOf(const json& kv) {
    return EtcdGateway::DecodeBase64(kv.at("key").get<std::string>()).substr(keyPrefix.size());
}

ComponentEntry EntryOf(const json& kv) {
    return ParseComponentEntry(EtcdGateway::DecodeBase64(kv.value("value", "")));
}

// The registered components, entries that are not the registry's JSON left out with a warning, and
// the revision of the registry they were read at.
std::pair<std::map<std::string, ComponentEntry>, std::int64_t> ListEntries(EtcdGateway& gateway,
                                                                           const std::set<std::string>& identities) {
    const json reply = gateway.Call("/v3/kv/range", {{"key", EtcdGateway::EncodeBase64(keyPrefix)},
                                                     {"range_end", EtcdGateway::EncodeBase64(keyPrefixEnd)}});
    std::map<std::string, ComponentEntry> entries;
    for (const json& kv : reply.value("kvs", json::array())) {
        const std::string identity = IdentityOf(kv);
        if (!identities.empty() && !identities.contains(identity)) {
            continue;
        }
        try {
            entries.emplace(identity, EntryOf(kv));
        } catch (const std::exception& error) {
            LOG4CPLUS_WARN(GetLogger("zorix"), "Skipping the registry's entry of '" << identity << "': " << error.what());
        }
    }
    return {std::move(entries), Integer(reply.at("header"), "revision")};
}

std::string DescribeHolder(const std::string& identity, const ComponentEntry& holder, const std::string& endpoint) {
    return fmt::format("component '{}' is registered already at {} by the component serving its commands at {} and "
                       "publishing its state at {}. Stop that component first, or give this one another identity",
                       identity, endpoint, holder.commands.string(), holder.state.string());
}

constexpr auto probeTimeout = std::chrono::milliseconds(500);

// Whether something accepts a TCP connection at the command URI's address within the probe's time. A
// plain connect rather than a GetState: it needs neither the holder's CURVE key nor a place on its
// allow-list, and any listening process counts as alive, which errs on the side of refusing.
bool Answers(const network::uri& commands) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host(commands.host());
    const std::string port(commands.port());
    if (port.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            continue;
        }
        bool connected = ::connect(socket, address->ai_addr, address->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd waiting{socket, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&waiting, 1, static_cast<int>(probeTimeout.count())) == 1 &&
                        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(socket);
        if (connected) {
            return true;
        }
    }
    return false;
}

// Keeps one entry under a lease: renewed every third of its time by a thread of its own, registered
// again when the lease is lost (a registry that was away too long or lost its data), revoked at the end.
// A second thread watches the entry: one changed or deleted by someone else is reported and put back.
class EtcdRegistration final : public Registration {
public:
    EtcdRegistration(std::shared_ptr<EtcdGateway> gateway, std::string identity, const ComponentEntry& entry,
                     std::int64_t ttlSeconds)
        : gateway(std::move(gateway)), identity(std::move(identity)), value(FormatComponentEntry(entry)),
          ttlSeconds(ttlSeconds), logger(GetLogger("zorix")) {
        leaseId = RegisterOrWait();
        renewing = std::thread([this] { RenewUntilStopped(); });
        guarding = std::thread([this] { GuardUntilStopped(); });
    }

    ~EtcdRegistration() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        guarding.join();
        renewing.join();
        if (leaseId.empty()) {
            return;
        }
        try {
            gateway->Call("/v3/kv/lease/revoke", {{"ID", leaseId}});
        } catch (const std::exception& error) {
            LOG4CPLUS_WARN(logger, "The entry of '" << identity << "' stays until its lease expires: " << error.what());
        }
    }

private:
    // What stands under the key when it is taken.
    struct Holder {
        std::string value;
        std::string leaseId;  // empty for an entry without a lease
        std::string modRevision;

        ComponentEntry Entry() const { return ParseComponentEntry(value); }
    };

    // The lease of the new entry, or what holds the key.
    struct Outcome {
        std::string leaseId;
        std::optional<Holder> holder;
    };

    static Holder HolderOf(const json& kv) {
        const std::int64_t lease = Integer(kv, "lease");
        return {EtcdGateway::DecodeBase64(kv.value("value", "")), lease == 0 ? "" : std::to_string(lease),
                std::to_string(Integer(kv, "mod_revision"))};
    }

    std::string EncodedKey() const { return EtcdGateway::EncodeBase64(KeyOf(identity)); }

    // The entry is written only if the key is as `expected` says (absent, or last modified at that
    // revision), in one transaction, so that of two components starting at once exactly one gets it.
    Outcome TryRegister(const std::optional<Holder>& expected = std::nullopt) {
        const std::string lease = std::to_string(Integer(gateway->Call("/v3/lease/grant", {{"TTL", ttlSeconds}}), "ID"));
        const std::string key = EncodedKey();
        const json compare =
            expected ? json{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"}, {"mod_revision", expected->modRevision}}
                     : json{{"key", key}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}};
        const json transaction = {
            {"compare", {compare}},
            {"success", {{{"request_put", {{"key", key}, {"value", EtcdGateway::EncodeBase64(value)}, {"lease", lease}}}}}},
            {"failure", {{{"request_range", {{"key", key}}}}}}};
        const json reply = gateway->Call("/v3/kv/txn", transaction);
        if (reply.value("succeeded", false)) {
            return {lease, std::nullopt};
        }
        gateway->Call("/v3/kv/lease/revoke", {{"ID", lease}});
        const json& kvs = reply.at("responses").at(0).at("response_range").value("kvs", json::array());
        if (kvs.empty()) {
            // The holder left between the comparison and the read: the identity is free now.
            return TryRegister();
        }
        return {"", HolderOf(kvs.at(0))};
    }

    // An entry without a lease is no component's registration (theirs always have one) and nothing
    // would ever remove it: it is replaced. Returns the new lease, or nothing when the key changed meanwhile.
    std::optional<std::string> ReplaceUnleased(const Holder& holder) {
        const Outcome outcome = TryRegister(holder);
        if (outcome.holder) {
            return std::nullopt;
        }
        LOG4CPLUS_WARN(logger, "'" << identity << "' replaced an entry without a lease at " << gateway->EndpointText()
                                   << ", which no component keeps alive: " << holder.value);
        return outcome.leaseId;
    }

    // Takes the identity, refusing a live holder. A holder that does not answer at its command URI (a
    // component that was killed) is waited for until its lease expires; one that renews its lease
    // meanwhile is alive after all, only out of this host's reach.
    std::string RegisterOrWait() {
        std::string waitedFor;
        std::chrono::steady_clock::time_point expiry;
        while (true) {
            const Outcome outcome = TryRegister();
            if (!outcome.holder) {
                return outcome.leaseId;
            }
            const Holder& holder = *outcome.holder;
            if (holder.leaseId.empty()) {
                if (const auto lease = ReplaceUnleased(holder)) {
                    return *lease;
                }
                continue;
            }
            const ComponentEntry entry = HolderEntry(holder);
            const auto timeLeft = std::chrono::seconds(
                std::max<std::int64_t>(Integer(gateway->Call("/v3/lease/timetolive", {{"ID", holder.leaseId}}), "TTL"), 0));
            const auto now = std::chrono::steady_clock::now();
            if (holder.leaseId != waitedFor) {
                if (Answers(entry.commands)) {
                    ZORIX_THROW(DescribeHolder(identity, entry, gateway->EndpointText()));
                }
                LOG4CPLUS_WARN(logger, "'" << identity << "' is registered at " << gateway->EndpointText()
                                           << " by a component that does not answer at " << entry.commands.string()
                                           << ": waiting " << timeLeft.count()
                                           << " s for that registration to expire, then taking over");
                waitedFor = holder.leaseId;
                expiry = now + timeLeft;
            } else if (timeLeft.count() > 0 && now + timeLeft > expiry + std::chrono::seconds(1)) {
                // etcd tells whole seconds: a lease whose end moved later by more was renewed. An expired
                // one (no time left) may stand a moment longer until etcd revokes it.
                ZORIX_THROW(DescribeHolder(identity, entry, gateway->EndpointText()) +
                            ". It does not answer at its command URI from here but keeps its lease alive");
            }
            // etcd revokes an expired lease within a moment, which is polled for.
            std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(timeLeft - std::chrono::seconds(1),
                                                                            std::chrono::milliseconds(250)));
        }
    }

    // A holder whose value is not an entry stands for itself in the refusal.
    static ComponentEntry HolderEntry(const Holder& holder) {
        try {
            return holder.Entry();
        } catch (const std::exception&) {
            return {network::uri("kvt.rr://unknown:0/"), network::uri("kvt.ps://unknown:0/"), {}};
        }
    }

    void RenewUntilStopped() {
        const auto period = std::chrono::milliseconds(ttlSeconds * 1000 / 3);
        auto nextRenewal = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait_until(lock, nextRenewal, [this] { return stopping || checkRequested; });
            if (stopping) {
                return;
            }
            const bool check = std::exchange(checkRequested, false);
            lock.unlock();
            if (std::chrono::steady_clock::now() >= nextRenewal) {
                Renew();
                nextRenewal = std::chrono::steady_clock::now() + period;
            } else if (check) {
                Check();
            }
            lock.lock();
        }
    }

    // Any failure is logged once, when it starts; the component serves on and tries again next period.
    void Renew() {
        try {
            if (!leaseId.empty()) {
                const json reply = gateway->Call("/v3/lease/keepalive", {{"ID", leaseId}});
                if (Integer(reply.value("result", json::object()), "TTL") > 0) {
                    Recovered("the service registry " + gateway->EndpointText() + " is reachable again");
                    return;
                }
                leaseId.clear();
                Failed(fmt::format("'{}' lost its registration: the registry {} no longer knows its lease", identity,
                                   gateway->EndpointText()));
            }
            Outcome outcome = TryRegister();
            if (outcome.holder && outcome.holder->leaseId.empty()) {
                outcome.leaseId = ReplaceUnleased(*outcome.holder).value_or("");
            }
            if (outcome.leaseId.empty()) {
                ReportHolder(outcome.holder ? outcome.holder->value : "");
                return;
            }
            leaseId = outcome.leaseId;
            reportedHolder.clear();
            Recovered("'" + identity + "' is registered again at " + gateway->EndpointText());
        } catch (const std::exception& error) {
            Failed(fmt::format("'{}' lost its registration: {}. It serves on and registers again when the registry "
                               "answers",
                               identity, error.what()));
        }
    }

    void Failed(const std::string& message) {
        if (!failing) {
            LOG4CPLUS_WARN(logger, message);
            failing = true;
        }
    }

    void Recovered(const std::string& message) {
        if (failing) {
            LOG4CPLUS_INFO(logger, message);
            failing = false;
        }
    }

    // Someone else holds the identity: said once for each holder, as it means a second component of the
    // same identity or a forged entry.
    void ReportHolder(const std::string& holderValue) {
        if (holderValue.empty() || holderValue == reportedHolder) {
            return;
        }
        reportedHolder = holderValue;
        failing = true;
        LOG4CPLUS_ERROR(logger, "'" << identity << "' cannot register again at " << gateway->EndpointText()
                                    << ": its identity is held by " << holderValue
                                    << ". It serves on and takes its identity back when that entry goes");
    }

    // After the watch saw the key change: an entry that is not this one is reported and put back while
    // this component's lease is live.
    void Check() {
        if (leaseId.empty()) {
            return;
        }
        try {
            const json kvs = gateway->Call("/v3/kv/range", {{"key", EncodedKey()}}).value("kvs", json::array());
            if (!kvs.empty()) {
                const Holder holder = HolderOf(kvs.at(0));
                if (holder.value == value && holder.leaseId == leaseId) {
                    return;
                }
                LOG4CPLUS_ERROR(logger, "The entry of '" << identity << "' at " << gateway->EndpointText()
                                                         << " was replaced by someone else with " << holder.value
                                                         << (holder.leaseId.empty() ? " (no lease)" : "")
                                                         << "; putting this component's entry back");
            } else {
                LOG4CPLUS_ERROR(logger, "The entry of '" << identity << "' at " << gateway->EndpointText()
                                                         << " was deleted by someone else; putting it back");
            }
            gateway->Call("/v3/kv/put",
                          {{"key", EncodedKey()}, {"value", EtcdGateway::EncodeBase64(value)}, {"lease", leaseId}});
        } catch (const std::exception& error) {
            // A lease gone meanwhile is found by the next renewal, which registers again.
            Failed(fmt::format("'{}' could not check its entry: {}", identity, error.what()));
        }
    }

    void RequestCheck() {
        {
            std::lock_guard lock(mutex);
            checkRequested = true;
        }
        wake.notify_all();
    }

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Follows the own key; a check follows each change and each start of the watch, which may have
    // missed changes while it was away.
    void GuardUntilStopped() {
        const json request = {{"create_request", {{"key", EncodedKey()}}}};
        while (!Stopping()) {
            try {
                gateway->Stream(
                    "/v3/watch", request,
                    [this](const json& reply) {
                        const json result = reply.value("result", json::object());
                        if (result.value("created", false) || !result.value("events", json::array()).empty()) {
                            RequestCheck();
                        }
                    },
                    [this] { return Stopping(); });
            } catch (const std::exception&) {
                // The renewal says when the registry is away; the watch starts again when it is back.
            }
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
        }
    }

    std::shared_ptr<EtcdGateway> gateway;
    std::string identity;
    std::string value;
    std::int64_t ttlSeconds;
    log4cplus::Logger& logger;
    // Used by the renewing thread only, and by the destructor after it has ended.
    std::string leaseId;
    bool failing = false;
    std::string reportedHolder;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool checkRequested = false;
    std::thread renewing;
    std::thread guarding;
};

// Reports the registry's components: a listing, then etcd's watch from the listing's revision on.
// When the stream breaks it lists again and reports the difference, so nothing is missed or repeated.
class EtcdWatch final : public ComponentWatch {
public:
    EtcdWatch(std::shared_ptr<EtcdGateway> gateway, const std::vector<std::string>& identities,
              ServiceDiscovery::WatchCallback callback)
        : gateway(std::move(gateway)), identities(identities.begin(), identities.end()),
          callback(std::move(callback)), logger(GetLogger("zorix")) {
        auto [entries, revision] = List();
        watching = std::thread([this, entries = std::move(entries), revision = revision]() mutable {
            WatchUntilStopped(std::move(entries), revision);
        });
    }

    ~EtcdWatch() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        watching.join();
    }

private:
    std::pair<std::map<std::string, ComponentEntry>, std::int64_t> List() { return ListEntries(*gateway, identities); }

    bool Wanted(const std::string& identity) const { return identities.empty() || identities.contains(identity); }

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void WatchUntilStopped(std::map<std::string, ComponentEntry> listed, std::int64_t revision) {
        bool failing = false;
        while (true) {
            try {
                CatchUp(std::move(listed));
                Follow(revision);
                failing = false;
            } catch (const std::exception& error) {
                if (!failing) {
                    LOG4CPLUS_WARN(logger, "The watch of the service registry broke: "
                                               << error.what() << ". It catches up when the registry answers");
                    failing = true;
                }
            }
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; })) {
                return;
            }
            lock.unlock();
            try {
                std::tie(listed, revision) = List();
            } catch (const std::exception&) {
                listed = known;
            }
        }
    }

    // Reports the difference between what was reported and a new listing.
    void CatchUp(std::map<std::string, ComponentEntry> listed) {
        std::vector<std::string> left;
        for (const auto& [identity, entry] : known) {
            if (!listed.contains(identity)) {
                left.push_back(identity);
            }
        }
        for (const std::string& identity : left) {
            Report(identity, std::nullopt);
        }
        for (const auto& [identity, entry] : listed) {
            Report(identity, entry);
        }
    }

    void Follow(std::int64_t revision) {
        const json request = {{"create_request",
                               {{"key", EtcdGateway::EncodeBase64(keyPrefix)},
                                {"range_end", EtcdGateway::EncodeBase64(keyPrefixEnd)},
                                {"start_revision", std::to_string(revision + 1)}}}};
        gateway->Stream(
            "/v3/watch", request, [this](const json& reply) { OnWatchReply(reply.value("result", json::object())); },
            [this] { return Stopping(); });
    }

    void OnWatchReply(const json& result) {
        if (result.value("canceled", false) || Integer(result, "compact_revision") > 0) {
            throw std::runtime_error("etcd ended the watch: " + result.value("cancel_reason", std::string("compacted")));
        }
        for (const json& event : result.value("events", json::array())) {
            const json& kv = event.at("kv");
            const std::string identity = IdentityOf(kv);
            if (!Wanted(identity)) {
                continue;
            }
            if (event.value("type", "PUT") == "DELETE") {
                Report(identity, std::nullopt);
                continue;
            }
            try {
                Report(identity, EntryOf(kv));
            } catch (const std::exception& error) {
                LOG4CPLUS_WARN(logger, "Skipping the registry's entry of '" << identity << "': " << error.what());
            }
        }
    }

    // Calls back only for a change of what was reported last.
    void Report(const std::string& identity, const std::optional<ComponentEntry>& entry) {
        const auto previous = known.find(identity);
        const bool wasKnown = previous != known.end();
        if (entry ? wasKnown && previous->second == *entry : !wasKnown) {
            return;
        }
        if (entry) {
            known.insert_or_assign(identity, *entry);
        } else {
            known.erase(previous);
        }
        try {
            callback(identity, entry);
        } catch (...) {
            LogFailure("The watch callback failed for '" + identity + "'");
        }
    }

    std::shared_ptr<EtcdGateway> gateway;
    std::set<std::string> identities;
    ServiceDiscovery::WatchCallback callback;
    log4cplus::Logger& logger;
    // What the callback was told, used by the watching thread only.
    std::map<std::string, ComponentEntry> known;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread watching;
};

class EtcdRegistry final : public ServiceDiscovery {
public:
    EtcdRegistry(const network::uri& endpoint, EtcdSettings settings)
        : endpoint(endpoint), settings(std::move(settings)),
          gateway(std::make_shared<EtcdGateway>(this->settings.members, endpoint.string(), this->settings.access)) {}

    const network::uri& GetEndpoint() const override { return endpoint; }

    ComponentEntry GetServingEntry(const std::string& identity) override {
        CheckIdentity(identity);
        const std::string& address = settings.listenAddress;
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        return {network::uri(fmt::format("kvt.rr://{}:0/{}/", host, identity)),
                network::uri(fmt::format("kvt.ps://{}:0/{}/state", host, identity)),
                {}};
    }

    std::unique_ptr<Registration> RegisterComponent(const std::string& identity, const ComponentEntry& entry) override {
        CheckIdentity(identity);
        return std::make_unique<EtcdRegistration>(gateway, identity, entry, settings.ttlSeconds);
    }

    ComponentEntry ResolveComponent(const std::string& identity) override {
        CheckIdentity(identity);
        const json reply = gateway->Call("/v3/kv/range", {{"key", EtcdGateway::EncodeBase64(KeyOf(identity))}});
        const json kvs = reply.value("kvs", json::array());
        if (kvs.empty()) {
            ZORIX_THROW(fmt::format("no component '{}' is registered at {}: 'zorixClient -s {} --list' shows those "
                                    "that are",
                                    identity, endpoint.string(), endpoint.string()));
        }
        return EntryOf(kvs.at(0));
    }

    std::map<std::string, ComponentEntry> ListComponents() override { return ListEntries(*gateway, {}).first; }

    std::unique_ptr<ComponentWatch> WatchComponents(const std::vector<std::string>& identities,
                                                    WatchCallback callback) override {
        std::for_each(identities.begin(), identities.end(), CheckIdentity);
        return std::make_unique<EtcdWatch>(gateway, identities, std::move(callback));
    }

private:
    network::uri endpoint;
    EtcdSettings settings;
    std::shared_ptr<EtcdGateway> gateway;
};

}  // namespace

std::unique_ptr<ServiceDiscovery> OpenEtcdRegistry(const network::uri& endpoint) {
    return std::make_unique<EtcdRegistry>(endpoint, ReadSettings(endpoint));
}

}  // namespace zorix::componentFramework::detail
