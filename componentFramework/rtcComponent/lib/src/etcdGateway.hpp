// The JSON gateway of an etcd cluster's v3 API, over HTTP or HTTPS with libcurl: calls and watch streams,
// each tried on the members in turn until one answers, as an etcd user when one is given.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorix::componentFramework::detail {

// How the members are reached: TLS files (PEM) and the etcd user, all empty for plain HTTP without auth.
struct EtcdAccess {
    bool tls = false;
    std::string caFile;    // trusted authorities; the system's when empty
    std::string certFile;  // the client certificate and its key, for a cluster that asks for one
    std::string keyFile;
    std::string user;
    std::string password;  // read from the password file, never written anywhere
};

class EtcdGateway {
public:
    // `members` are HOST:PORT texts; `endpointText` names the cluster in error texts.
    EtcdGateway(std::vector<std::string> members, std::string endpointText, EtcdAccess access = {});

    // Posts `request` to `method` ("/v3/kv/range") and returns the reply. Throws ZorixException naming
    // the endpoint and each member's failure when no member answers, or with etcd's message when it
    // refuses the request.
    nlohmann::json Call(std::string_view method, const nlohmann::json& request);

    // Posts `request` to a streaming method ("/v3/watch") and hands each reply object to `onReply` until
    // the stream ends, breaks or `stopRequested` returns true (checked at least once a second). Throws
    // ZorixException when no member answers, and what `onReply` throws.
    void Stream(std::string_view method, const nlohmann::json& request,
                const std::function<void(const nlohmann::json&)>& onReply, const std::function<bool()>& stopRequested);

    const std::string& EndpointText() const { return endpointText; }

    // The encoding etcd's JSON gateway uses for keys and values.
    static std::string EncodeBase64(std::string_view bytes);
    // Throws std::invalid_argument for text that is not base64.
    static std::string DecodeBase64(std::string_view text);

private:
    // Runs `attempt` on each member, starting from the one that answered last, until one succeeds.
    template <class Attempt>
    auto OnSomeMember(Attempt&& attempt);

    // Runs `attempt` with the user's token (empty without a user), logging in first when there is none
    // yet, and once more with a new token when etcd refused the one it had (expired, or auth changed).
    template <class Attempt>
    auto WithToken(const std::string& member, Attempt&& attempt);
    std::string Authenticate(const std::string& member);

    std::vector<std::string> members;
    std::string endpointText;
    EtcdAccess access;
    std::atomic<std::size_t> preferred{0};
    std::mutex tokenMutex;
    std::string token;
};

}  // namespace zorix::componentFramework::detail
