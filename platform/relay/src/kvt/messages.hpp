// The messages of the kvt implementation on the wire (see docs/middleware.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orka::relay::kvt {

struct Request {
    std::uint64_t id = 0;
    // When the client handed the request to the transport, in nanoseconds of its steady clock. The
    // server compares only differences between requests of one connection, so the clocks of the two
    // hosts need not agree.
    std::int64_t sentAt = 0;
    // How long the client still waited for the reply then, in nanoseconds. A server that reaches the
    // request later does not execute it.
    std::int64_t replyTime = 0;
    std::string path;
    std::string operation;
    std::string argument;
};

enum class ReplyStatus : std::uint8_t {
    ok = 0,
    // The service's operation failed; the text is its description.
    interfaceError = 1,
    // The server could not dispatch the request; the text says why.
    middlewareError = 2,
    // The server's queue was full; the request was not executed.
    busy = 3,
    // The server reached the request after its deadline; it was not executed.
    expired = 4,
};

struct Reply {
    std::uint64_t id = 0;
    ReplyStatus status = ReplyStatus::ok;
    std::string text;
};

// A client's first message on each connection, which the server answers with a reply of id 0: the
// client sends requests only once the server is known to read them, and the server learns the
// client's clock from it before any request.
struct Ping {
    std::int64_t sentAt = 0;  // as in Request
};

struct Sample {
    double timestamp = 0;
    // Drawn at random by each publisher when it starts, so that a subscriber tells a publisher that
    // started anew from one whose samples it missed; 0 in a sample of the previous wire format.
    std::uint64_t instance = 0;
    // Counts the samples of one publisher of the topic from 1, so that a subscriber sees what it missed.
    std::uint64_t sequence = 0;
    // The publisher's last sample sent again, with its sequence number, because a subscription arrived.
    bool current = false;
    // Decoded: a view into the decoded bytes, valid as long as they are.
    std::string_view payload;
};

std::string encode(const Request& request);
// The same into `encoded`, whose content it replaces and whose memory it reuses.
void encode(const Request& request, std::string& encoded);
// Sets sentAt and replyTime of an encoded request, as the client learns them when it sends it.
void stampRequest(void* encodedRequest, std::int64_t sentAt, std::int64_t replyTime);
std::string encode(const Reply& reply);
void encode(const Reply& reply, std::string& encoded);
std::string encode(const Ping& ping);
std::string encode(const Sample& sample);
// The same into `encoded`, whose content it replaces and whose memory it reuses.
void encode(const Sample& sample, std::string& encoded);

// Each throws MalformedMessage for bytes that are not exactly one message of its kind.
Request decodeRequest(std::string_view bytes);
Reply decodeReply(std::string_view bytes);
Ping decodePing(std::string_view bytes);
// Also takes a sample of the previous wire format, as a change of instance 0. The sample's payload is
// a view into `bytes`.
Sample decodeSample(std::string_view bytes);
// Marks an encoded sample as the publisher's current one, in place.
void markCurrent(std::string& encodedSample);
// Whether the bytes claim to be a ping, for choosing the decoder.
bool isPing(std::string_view bytes);

// The id of a request, read from its place alone: for a message too large to be decoded. Empty when
// the bytes do not start as a request.
std::optional<std::uint64_t> peekRequestId(std::string_view bytes);

// For a request in the wire format before this one, the reply in that format that tells its client
// `text`; empty for any other bytes.
std::optional<std::string> replyToOlderVersion(std::string_view request, const std::string& text);

}  // namespace orka::relay::kvt
