// The messages of the kvt implementation on the wire (see docs/middleware.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orka::relay::kvt {

struct Request {
    std::uint64_t id = 0;
    // When the client stops waiting for the reply: nanoseconds since 1970-01-01 UTC on the client's
    // clock. A server that reaches the request later does not execute it.
    std::int64_t deadline = 0;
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

struct Sample {
    double timestamp = 0;
    // Counts the samples of one publisher of the topic from 1, so that a subscriber sees what it missed.
    std::uint64_t sequence = 0;
    std::string payload;
};

std::string encode(const Request& request);
std::string encode(const Reply& reply);
std::string encode(const Sample& sample);

// Each throws MalformedMessage for bytes that are not exactly one message of its kind.
Request decodeRequest(std::string_view bytes);
Reply decodeReply(std::string_view bytes);
Sample decodeSample(std::string_view bytes);

}  // namespace orka::relay::kvt
