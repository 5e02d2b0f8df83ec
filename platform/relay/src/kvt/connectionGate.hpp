// The door of a listening socket: how many new connections one client address may open per second,
// and how many connections the socket may hold at once.
//
// ZeroMQ does the CURVE work of a handshake on its I/O thread before any of our code sees the
// connection, so a client replaying HELLO on new connections would cost the listener a core. The
// gate counts the connections ZeroMQ accepts and, for an address over its rate or while the listener
// is full, attaches a socket filter to the listening sockets that drops the new connections' SYNs in
// the kernel. Established connections are not touched. IPv4 addresses (IPv4-mapped ones too) are
// counted; IPv6 clients are bounded only by the number of connections, where there is a bound.
#pragma once

#include "kvt/peerWarnings.hpp"
#include "kvt/socketMonitor.hpp"

#include <zmq.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orka::relay::kvt {

// For the one thread that reads the socket's monitor.
class ConnectionGate {
public:
    // The monitor events the gate needs.
    static constexpr int events = ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED;

    struct Limits {
        std::size_t connectionsPerSecond;  // per client address, with a burst of as many
        std::size_t maxConnections;  // a publisher's subscribers (kvt.ps.maxSubscribers)
    };

    ConnectionGate(Limits limits, std::chrono::milliseconds warningInterval);

    // The URI the warnings name, once the socket is bound.
    void describe(std::string listener) { listener_ = std::move(listener); }

    // Takes one event of the socket's monitor; others than `events` are ignored.
    void handle(const SocketEvent& event);

    // Lets blocked addresses in again once their time is up; returns how long until the next one is.
    std::optional<std::chrono::milliseconds> releaseDue();

    std::size_t connections() const { return connections_.size(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Bucket {
        double tokens;
        Clock::time_point filled;
    };

    void accepted(int descriptor);
    void disconnected(int descriptor);
    void listening(int descriptor);
    // Counts a connection from `address` and blocks it when it is over its rate.
    void count(std::uint32_t address, Clock::time_point now);
    // Attaches the filter for the blocked addresses and the full state to every listening socket.
    void applyFilter();

    Limits limits_;
    std::string listener_;
    PeerWarnings warnings_;
    std::vector<int> listeningSockets_;
    std::uint16_t port_ = 0;
    // The accepted connections still open, by descriptor.
    std::unordered_set<int> connections_;
    std::unordered_map<std::uint32_t, Bucket> buckets_;
    // The addresses (host byte order) refused new connections, until when.
    std::map<std::uint32_t, Clock::time_point> blocked_;
    bool full_ = false;
    // Whether a filter is attached: none is until the gate first closes.
    bool filtering_ = false;
};

}  // namespace orka::relay::kvt
