#include "etcdRegistry.hpp"

#include "etcdGateway.hpp"

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/logging/logging.hpp>

#include <fmt/format.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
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

EtcdSettings ReadSettings(const network::uri& endpoint) {
    EtcdSettings settings;
    if (endpoint.host().empty()) {
        ZORIX_THROW(fmt::format("{} names no etcd member: use etcd://HOST:PORT", endpoint.string()));
    }
    const std::string host(endpoint.host());
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    settings.members.push_back(bracketed + ":" + (endpoint.port().empty() ? defaultPort : std::string(endpoint.port())));
    if (endpoint.query().empty()) {
        return settings;
    }
    for (const std::string& parameter : SplitList(endpoint.query(), '&')) {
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
        } else {
            ZORIX_THROW(fmt::format("unknown parameter '{}' in {}: etcd endpoints take endpoints=HOST:PORT,..., "
                                    "listen=ADDRESS and ttl=SECONDS",
                                    parameter, endpoint.string()));
        }
    }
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

// Keeps one entry under a lease: renewed every third of its time by a thread of its own, registered
// again when the lease is lost (a registry that was away too long or lost its data), revoked at the end.
class EtcdRegistration final : public Registration {
public:
    EtcdRegistration(std::shared_ptr<EtcdGateway> gateway, std::string identity, const ComponentEntry& entry,
                     std::int64_t ttlSeconds)
        : gateway(std::move(gateway)), identity(std::move(identity)), value(FormatComponentEntry(entry)),
          ttlSeconds(ttlSeconds), logger(GetLogger("zorix")) {
        const Outcome outcome = TryRegister();
        if (outcome.holder) {
            ZORIX_THROW(DescribeHolder(this->identity, *outcome.holder, this->gateway->EndpointText()));
        }
        leaseId = outcome.leaseId;
        renewing = std::thread([this] { RenewUntilStopped(); });
    }

    ~EtcdRegistration() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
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
    // The lease of the new entry, or the entry of the live component that holds the identity.
    struct Outcome {
        std::string leaseId;
        std::optional<ComponentEntry> holder;
    };

    // The entry is written only if the key does not exist (create_revision 0), in one transaction, so
    // that of two components starting at once exactly one gets the identity.
    Outcome TryRegister() {
        const std::string lease = std::to_string(Integer(gateway->Call("/v3/lease/grant", {{"TTL", ttlSeconds}}), "ID"));
        const std::string key = EtcdGateway::EncodeBase64(KeyOf(identity));
        const json transaction = {
            {"compare", {{{"key", key}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}}},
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
        return {"", EntryOf(kvs.at(0))};
    }

    void RenewUntilStopped() {
        const auto period = std::chrono::milliseconds(ttlSeconds * 1000 / 3);
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, period, [this] { return stopping; })) {
            lock.unlock();
            Renew();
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
            const Outcome outcome = TryRegister();
            if (outcome.holder) {
                Failed(DescribeHolder(identity, *outcome.holder, gateway->EndpointText()));
                return;
            }
            leaseId = outcome.leaseId;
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

    std::shared_ptr<EtcdGateway> gateway;
    std::string identity;
    std::string value;
    std::int64_t ttlSeconds;
    log4cplus::Logger& logger;
    // Used by the renewing thread only, and by the destructor after it has ended.
    std::string leaseId;
    bool failing = false;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread renewing;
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
          gateway(std::make_shared<EtcdGateway>(this->settings.members, endpoint.string())) {}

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
