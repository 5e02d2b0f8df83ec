// The JSON gateway of an etcd cluster's v3 API, over HTTP with libcurl: calls and watch streams, each
// tried on the members in turn until one answers.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorix::componentFramework::detail {

class EtcdGateway {
public:
    // `members` are HOST:PORT texts; `endpointText` names the cluster in error texts.
    EtcdGateway(std::vector<std::string> members, std::string endpointText);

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

    std::vector<std::string> members;
    std::string endpointText;
    std::atomic<std::size_t> preferred{0};
};

}  // namespace zorix::componentFramework::detail
