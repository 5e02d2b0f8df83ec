// Warnings about what peers send or do, at most one per peer and interval, so that a hostile or
// broken peer cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orka::relay::kvt {

// For one thread.
class PeerWarnings {
public:
    // Whether each warning is a line of the audit trail too.
    enum class Audited { no, yes };

    explicit PeerWarnings(std::chrono::milliseconds interval, Audited audited = Audited::no)
        : interval_(interval), audited_(audited) {}

    // Logs `message` at WARN on "orka.relay" (and the audit) unless a warning about `peer` was logged within the
    // interval; such a warning is only counted, and the count goes with the next one logged.
    void warn(const std::string& peer, const std::string& message);

private:
    using Clock = std::chrono::steady_clock;

    struct Peer {
        Clock::time_point lastLogged;
        std::size_t heldBack = 0;
    };

    // Forgets the peers quiet for longer than the interval once this many are known.
    static constexpr std::size_t peersKept = 4096;

    std::chrono::milliseconds interval_;
    Audited audited_;
    std::unordered_map<std::string, Peer> peers_;
};

}  // namespace orka::relay::kvt
