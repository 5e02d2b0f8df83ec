#include "kvt/requestDeadlines.hpp"

#include <algorithm>
#include <iterator>

namespace orka::relay::kvt {

std::chrono::nanoseconds RequestDeadlines::observe(const std::string& connection, std::int64_t sentAt,
                                                  Clock::time_point received) {
    if (connections_.size() >= connectionsKept) {
        std::erase_if(connections_, [&](const auto& entry) { return received - entry.second.lastSeen > quietConnection; });
    }
    // Clamped so that no arithmetic below overflows: 2^60 ns is 36 years of a steady clock.
    constexpr std::int64_t clockRange = std::int64_t{1} << 60;
    const std::chrono::nanoseconds offset =
        received.time_since_epoch() - std::chrono::nanoseconds(std::clamp(sentAt, -clockRange, clockRange));
    auto [found, isNew] = connections_.try_emplace(connection, Connection{offset, received});
    Connection& known = found->second;
    // Reckoned before the offset may drift, which would grant a request that waited in a stopped server a
    // ten-thousandth of its wait that its client did not.
    const std::chrono::nanoseconds later = std::max(offset - known.offset, std::chrono::nanoseconds(0));
    if (!isNew) {
        const auto drift = std::chrono::duration_cast<std::chrono::nanoseconds>(received - known.lastSeen) / driftAllowed;
        known.offset = std::min(offset, known.offset + drift);
        known.lastSeen = received;
    }
    return later;
}

RequestDeadlines::Clock::time_point RequestDeadlines::deadlineOf(const std::string& connection,
                                                                 const Request& request, Clock::time_point received) {
    const std::chrono::nanoseconds late = observe(connection, request.sentAt, received);
    const std::chrono::nanoseconds replyTime(std::max<std::int64_t>(request.replyTime, 0));
    // Compared by subtraction, because adding a huge reply time to `received` would overflow. A
    // request later than its reply time gets a deadline already past.
    return replyTime - late > Clock::time_point::max() - received ? Clock::time_point::max()
                                                                   : received + (replyTime - late);
}

}  // namespace orka::relay::kvt
