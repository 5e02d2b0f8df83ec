/*
 * Logs a peer's warning at once or, within the interval since its last logged one, adds it to a
 * count that the next logged line reports.
 */
#include "kvt/peerWarnings.hpp"

#include "kvt/audit.hpp"
#include "kvt/logger.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orka::relay::kvt {

void PeerWarnings::warn(const std::string& peer, const std::string& message) {
    const Clock::time_point now = Clock::now();
    if (peers_.size() >= peersKept) {
        // Dropping a quiet peer also drops its count of held-back warnings.
        std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.lastLogged > interval_; });
    }
    auto [found, isNew] = peers_.try_emplace(peer);
    Peer& known = found->second;
    // lastLogged moves only when a line is logged, so a peer that causes warnings without pause
    // still gets a line once per interval.
    if (!isNew && now - known.lastLogged < interval_) {
        ++known.heldBack;
        return;
    }
    const std::string line = known.heldBack == 0 ? message
                                                 : fmt::format("{} ({} more like it from {} held back since the last "
                                                               "one)",
                                                               message, known.heldBack, peer);
    LOG4CPLUS_WARN(logger(), line);
    if (audited_ == Audited::yes) {
        audit::record(log4cplus::WARN_LOG_LEVEL, line);
    }
    known.lastLogged = now;
    known.heldBack = 0;
}

}  // namespace orka::relay::kvt
