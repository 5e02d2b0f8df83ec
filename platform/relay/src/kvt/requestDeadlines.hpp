// The deadlines of received requests on the server's steady clock, reckoned without comparing the
// clocks of client and server.
#pragma once

#include "kvt/messages.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orka::relay::kvt {

// A request carries the reply time its client had left when it sent it, and the client's steady
// clock then. Received at once, the request has that time left; received late, because it waited in
// the buffers of a stopped server, it has that much less. How long a request travelled is told by
// comparing it with the fastest message of its connection so far, a ping at least: the difference of their send times
// on the client's clock against that of their arrivals on the server's. For one thread.
class RequestDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    // Learns the client's clock from a message of `connection` (the ROUTER's routing id) sent at
    // `sentAt` on the client's clock and received now; returns how much later than the fastest it came.
    std::chrono::nanoseconds observe(const std::string& connection, std::int64_t sentAt, Clock::time_point received);

    // The deadline of `request`, received now from `connection`.
    Clock::time_point deadlineOf(const std::string& connection, const Request& request, Clock::time_point received);

private:
    struct Connection {
        // The arrival of the fastest request so far less its send time: the clocks' difference plus
        // the shortest travel.
        std::chrono::nanoseconds offset{};
        Clock::time_point lastSeen;
    };

    // Forgets connections quiet for longer than this once this many are known.
    static constexpr std::size_t connectionsKept = 4096;
    static constexpr std::chrono::minutes quietConnection{10};
    // How fast the offset may grow by itself, so that a client's clock slower than the server's does
    // not make its requests look ever later: 100 µs per second, beyond the drift of any clock. A request
    // is judged against the offset before it grows, so after a long silence a slow clock makes it look
    // late by the drift of that silence, never early.
    static constexpr std::int64_t driftAllowed = 10'000;

    std::unordered_map<std::string, Connection> connections_;
};

}  // namespace orka::relay::kvt
