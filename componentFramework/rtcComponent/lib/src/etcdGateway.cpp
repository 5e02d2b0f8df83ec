/*
 * Sends JSON requests to an etcd cluster's HTTP gateway with libcurl, either as one call with one
 * reply or as a stream that delivers a reply per line. Both ways nest the same two wrappers: the
 * outer one walks the members, the inner one supplies the user's token, and the innermost step
 * builds a fresh HttpPost and runs it. The exception type steers the control flow: MemberFailed
 * moves on to the next member, TokenRefused causes one new login, and other exceptions go straight
 * to the caller. Threads share only the cached token, guarded by a mutex, and the atomic index of
 * the member that answered last.
 */
#include "etcdGateway.hpp"

#include <zorix/componentFramework/exceptions.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zorix::componentFramework::detail {

namespace {

// The connect limit holds for calls and streams alike. The call limit covers a whole transfer and
// is not set on streams, which may stay open indefinitely.
constexpr long connectTimeoutMs = 1000;
constexpr long callTimeoutMs = 3000;

// curl_easy_init would run the global initialisation itself if nobody had, and that is not
// thread-safe in every libcurl. The gateway's constructor therefore comes here first, and
// call_once lets several gateways do so at the same time.
void InitialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter serves both unique_ptr types: a curl_slist* matches its own overload exactly, so a
// header list never ends up in curl_easy_cleanup.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A failure of one member: it is tried no further, and the next one is.
class MemberFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One POST of a JSON body to a member; the reply body goes to the write callback.
class HttpPost {
public:
    HttpPost(const std::string& member, std::string_view method, const nlohmann::json& request,
             const EtcdAccess& access, const std::string& token)
        : handle(curl_easy_init()), headers(curl_slist_append(nullptr, "Content-Type: application/json")),
          url(fmt::format("{}://{}{}", access.tls ? "https" : "http", member, method)), body(request.dump()),
          withoutClientCertificate(access.tls && access.certFile.empty()) {
        if (!handle || !headers) {
            throw std::bad_alloc();
        }
        // The token is sent bare, without a scheme word before it. An empty one means no user, or
        // the login itself, and adds no header.
        if (!token.empty()) {
            AddHeader("Authorization: " + token);
        }
        CURL* curl = handle.get();
        if (access.tls) {
            SetFileOption(CURLOPT_CAINFO, access.caFile);
            SetFileOption(CURLOPT_SSLCERT, access.certFile);
            SetFileOption(CURLOPT_SSLKEY, access.keyFile);
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        // Setting the body also makes the request a POST. libcurl keeps only the pointer, so it
        // must point into the member `body` and not into a temporary.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        // The registry is reached directly: a proxy of the environment is meant for other traffic.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // Without this libcurl may use signals to time out name lookups, which is not safe in a
        // program with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    }

    CURL* Handle() const { return handle.get(); }

    // Performs the request; throws MemberFailed when the member cannot be reached or the transfer breaks.
    void Perform() {
        const CURLcode result = curl_easy_perform(handle.get());
        if (result != CURLE_OK) {
            // libcurl does not fill the error buffer for each failure; an empty one falls back to
            // the general text of the result code.
            throw MemberFailed(fmt::format("{}: {}{}", url, error[0] != '\0' ? error.data() : curl_easy_strerror(result),
                                           LooksRefusedForNoCertificate(result) ? CertificateHint() : ""));
        }
    }

    // Zero until a response has arrived. It can also be read during a transfer, as the stream's
    // write callback does through ThrowIfRefused.
    long Status() const {
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    const std::string& Url() const { return url; }

private:
    // A member run with --client-cert-auth lets a client without a certificate connect and then ends the
    // TLS session; the client sees a broken handshake or transfer, never a refused connection.
    bool LooksRefusedForNoCertificate(CURLcode result) const {
        return withoutClientCertificate && (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_SEND_ERROR ||
                                            result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING);
    }

    static std::string_view CertificateHint() {
        return " (a member that asks for client certificates ends the session of a client without one: give "
               "the endpoint cert=FILE&key=FILE)";
    }

    // Appending to a non-empty list returns the same head. The old pointer must be released before
    // the reset, or reset would free the list it has just taken. When appending fails, `headers`
    // still owns the old list.
    void AddHeader(const std::string& header) {
        curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
        if (!appended) {
            throw std::bad_alloc();
        }
        headers.release();
        headers.reset(appended);
    }

    // An empty path leaves libcurl's default in place, which for the authorities is the system's
    // set. libcurl copies the path, so it need not outlive this call.
    void SetFileOption(CURLoption option, const std::string& path) {
        if (!path.empty()) {
            curl_easy_setopt(handle.get(), option, path.c_str());
        }
    }

    std::unique_ptr<CURL, CurlDeleter> handle;
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    std::string url;
    std::string body;
    bool withoutClientCertificate;
    // Zeroed so that an empty first character means libcurl wrote no text.
    std::array<char, CURL_ERROR_SIZE> error{};
};

// Returning the full count tells libcurl that the data was taken; another number would end the
// transfer with an error. `target` must be the std::string given as CURLOPT_WRITEDATA.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// etcd no longer knows the token it handed out: it expired, etcd restarted or the users changed.
class TokenRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// etcd's refusal of a request: {"error": "...", "code": N, "message": "..."}.
void ThrowIfRefused(const HttpPost& post, const nlohmann::json& reply) {
    // Both conditions are needed: an error can arrive inside a stream whose HTTP status is already
    // 200.
    if (post.Status() == 200 && !reply.contains("error")) {
        return;
    }
    const std::string message = reply.is_object() ? reply.value("message", reply.value("error", reply.dump())) : "";
    // These texts mean that a new login may help, so they get a type of their own for WithToken to
    // catch. The refusals below are final: another member is not asked.
    for (const char* stale : {"invalid auth token", "auth token is expired", "revision of auth store is old"}) {
        if (message.find(stale) != std::string::npos) {
            throw TokenRefused(message);
        }
    }
    const bool userMissing = message.find("user name is empty") != std::string::npos;
    ZORIX_THROW(fmt::format("{} refused the request (HTTP {}): {}{}", post.Url(), post.Status(), message,
                            userMissing ? ". This registry lets in its users only: give the endpoint "
                                          "user=NAME&passwordFile=FILE"
                                        : ""));
}

// A reply that is not JSON comes from something else than etcd's gateway at that address.
nlohmann::json ParseReply(const HttpPost& post, const std::string& text) {
    // With exceptions off, a parse failure yields a discarded value instead of a throw. An empty
    // reply ends up there too.
    nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) {
        throw MemberFailed(fmt::format("{}: the reply (HTTP {}) is not etcd's JSON", post.Url(), post.Status()));
    }
    return reply;
}

// The state of a watch stream between the chunks libcurl hands over.
struct StreamState {
    // These pointers refer to objects of Stream's caller and frame, which stay alive because
    // curl_easy_perform returns only when the transfer is over.
    const std::function<void(const nlohmann::json&)>* onReply;
    const std::function<bool()>* stopRequested;
    const HttpPost* post;
    bool delivered = false;
    std::string pending{};
    std::exception_ptr failure{};
};

// The gateway writes one JSON object per line.
std::size_t ReadStreamChunk(char* data, std::size_t size, std::size_t count, void* target) {
    auto& state = *static_cast<StreamState*>(target);
    // Chunks do not follow line borders. If {"a":1}, a newline and {"b" arrive first, one reply is
    // handed out and {"b" waits here until the rest of its line comes.
    state.pending.append(data, size * count);
    try {
        for (std::size_t end = state.pending.find('\n'); end != std::string::npos; end = state.pending.find('\n')) {
            const std::string line = state.pending.substr(0, end);
            state.pending.erase(0, end + 1);
            const nlohmann::json reply = ParseReply(*state.post, line);
            ThrowIfRefused(*state.post, reply.contains("error") ? reply : nlohmann::json::object());
            // Set before the callback runs, so a reply counts as delivered even if handling it
            // throws.
            state.delivered = true;
            (*state.onReply)(reply);
        }
    } catch (...) {
        // An exception must not pass through libcurl's C code. It is kept here, and Stream
        // rethrows it after the transfer has ended.
        state.failure = std::current_exception();
        return 0;  // ends the transfer
    }
    return size * count;
}

// libcurl calls this about once a second even when no data flows, so an idle watch can be stopped
// too. A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which Stream takes as a
// normal end.
int CheckStop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& state = *static_cast<StreamState*>(target);
    return (*state.stopRequested)() ? 1 : 0;
}

}  // namespace

EtcdGateway::EtcdGateway(std::vector<std::string> members, std::string endpointText, EtcdAccess access)
    : members(std::move(members)), endpointText(std::move(endpointText)), access(std::move(access)) {
    InitialiseCurlOnce();
}

template <class Attempt>
auto EtcdGateway::WithToken(const std::string& member, Attempt&& attempt) {
    if (access.user.empty()) {
        return attempt(std::string());
    }
    std::string current;
    {
        // The lock covers only the copy. Holding it during the attempt would block other threads
        // for as long as a stream lasts.
        std::lock_guard lock(tokenMutex);
        current = token;
    }
    if (current.empty()) {
        current = Authenticate(member);
    }
    try {
        return attempt(current);
    } catch (const TokenRefused&) {
        // The attempt runs again from its beginning, so it must build its request and buffers
        // inside itself, as the lambdas of Call and Stream do.
        return attempt(Authenticate(member));
    }
}

std::string EtcdGateway::Authenticate(const std::string& member) {
    const nlohmann::json request = {{"name", access.user}, {"password", access.password}};
    // Logs in without a token. An unreachable member throws MemberFailed, so the next one is
    // tried, while a refused user ends the whole operation.
    HttpPost post(member, "/v3/auth/authenticate", request, access, "");
    std::string text;
    curl_easy_setopt(post.Handle(), CURLOPT_TIMEOUT_MS, callTimeoutMs);
    curl_easy_setopt(post.Handle(), CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(post.Handle(), CURLOPT_WRITEDATA, &text);
    post.Perform();
    const nlohmann::json reply = ParseReply(post, text);
    if (post.Status() != 200 || !reply.contains("token")) {
        ZORIX_THROW(fmt::format("{} refused the user '{}' (HTTP {}): {}. Check user= and the password file of the "
                                "endpoint",
                                post.Url(), access.user, post.Status(),
                                reply.is_object() ? reply.value("message", reply.dump()) : ""));
    }
    // The returned copy is made before the lock is released, so another login cannot change the
    // token in between.
    std::lock_guard lock(tokenMutex);
    token = reply.at("token").get<std::string>();
    return token;
}

template <class Attempt>
auto EtcdGateway::OnSomeMember(Attempt&& attempt) {
    std::string failures;
    // Read once, so that each member gets one turn even if another thread changes the preference
    // meanwhile. With three members and a start at 2 the order is 2, 0, 1.
    const std::size_t first = preferred.load();
    for (std::size_t offset = 0; offset < members.size(); ++offset) {
        const std::size_t index = (first + offset) % members.size();
        try {
            // The result is stored before it is returned, so an attempt must return a value and
            // not void.
            auto result = attempt(members[index]);
            preferred.store(index);
            return result;
        } catch (const MemberFailed& failure) {
            failures += fmt::format("; {}", failure.what());
        }
    }
    ZORIX_THROW(fmt::format("the service registry {} cannot be reached{}. Start etcd there, or give "
                                          "the endpoint of a running cluster with -s etcd://HOST:PORT",
                                          endpointText, failures));
}

nlohmann::json EtcdGateway::Call(std::string_view method, const nlohmann::json& request) {
    return OnSomeMember([&](const std::string& member) {
        return WithToken(member, [&](const std::string& token) {
            HttpPost post(member, method, request, access, token);
            // Local to the attempt: a retry never appends to the partial reply of a failed one.
            std::string text;
            curl_easy_setopt(post.Handle(), CURLOPT_TIMEOUT_MS, callTimeoutMs);
            curl_easy_setopt(post.Handle(), CURLOPT_WRITEFUNCTION, AppendToString);
            curl_easy_setopt(post.Handle(), CURLOPT_WRITEDATA, &text);
            post.Perform();
            nlohmann::json reply = ParseReply(post, text);
            ThrowIfRefused(post, reply);
            return reply;
        });
    });
}

void EtcdGateway::Stream(std::string_view method, const nlohmann::json& request,
                         const std::function<void(const nlohmann::json&)>& onReply,
                         const std::function<bool()>& stopRequested) {
    OnSomeMember([&](const std::string& member) {
        return WithToken(member, [&](const std::string& token) {
            HttpPost post(member, method, request, access, token);
            StreamState state{&onReply, &stopRequested, &post};
            CURL* curl = post.Handle();
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReadStreamChunk);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
            // libcurl calls the progress function only when progress is switched on, and stopping
            // a stream depends on it.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckStop);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
            // A member that vanished without closing the connection is noticed within seconds.
            curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 2L);
            curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 1L);
            const CURLcode result = curl_easy_perform(curl);
            // Looked at before the result code, which would only report a write error and hide the
            // real reason.
            if (state.failure) {
                std::rethrow_exception(state.failure);
            }
            // A stream that delivered replies is not started again on another member, which would repeat
            // them: the caller catches up from where it stands.
            if (result != CURLE_OK && result != CURLE_ABORTED_BY_CALLBACK && !state.delivered) {
                throw MemberFailed(fmt::format("{}: {}", post.Url(), curl_easy_strerror(result)));
            }
            // The value carries no meaning; OnSomeMember needs one to return.
            return true;
        });
    });
}

// Packs three bytes into 24 bits and writes them as four letters of 6 bits, filling a short last
// group with zero bits. "Ma" becomes 0x4D6100, the values 19, 22, 4 and 0; `take` is 2, so three
// letters and one '=' give "TWE=".
std::string EtcdGateway::EncodeBase64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t take = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            // The cast keeps bytes from 0x80 up from being sign-extended over the bits already in
            // the group.
            group = group << 8 | (j < take ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= take ? alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
        }
    }
    return text;
}

std::string EtcdGateway::DecodeBase64(std::string_view text) {
    const auto value = [&text](char c) -> std::uint32_t {
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
        if (c == '+') return 62;
        if (c == '/') return 63;
        // '=' ends up here as well, so padding in a wrong place is refused: "TW=E" counts one
        // padding character, and its third character is then looked up as a letter.
        throw std::invalid_argument(fmt::format("'{}' is not base64", text));
    };
    if (text.size() % 4 != 0) {
        throw std::invalid_argument(fmt::format("'{}' is not base64: its length is not a multiple of 4", text));
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded. "TWE=" has a padding of 1, so three letters are read
        // and two bytes, 0x4D and 0x61, are written.
        const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            group = group << 6 | (j < 4 - padding ? value(text[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 3 - padding; ++j) {
            bytes += static_cast<char>((group >> (16 - 8 * j)) & 0xff);
        }
    }
    return bytes;
}

}  // namespace zorix::componentFramework::detail
