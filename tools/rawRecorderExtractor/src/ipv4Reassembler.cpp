/*
 * Collects fragments by key until one unbroken range covers the datagram's data. Add finds or
 * starts the pending entry, stores the fragment, and then returns the finished datagram, drops it,
 * or leaves it pending. The list keeps entries in order of arrival, so expiry and eviction work
 * from its front, while the map finds them by key; both must change together. Expiry is measured
 * in packets, so CountPacket has to run for each packet before its fragment is added.
 */
#include "ipv4Reassembler.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zorix::extractor {
namespace {

// The buffer of a pending datagram keeps room for the longest IPv4 header in front of the data, so that
// the whole datagram ends up in one piece without a further copy.
constexpr std::size_t dataStart = 60;
constexpr std::size_t largestDatagram = 65535;
constexpr std::size_t smallestHeader = 20;
constexpr std::size_t fragmentUnit = 8;  // every fragment but the last carries a multiple of this
// A pending datagram's list and map entries, beyond its buffers.
constexpr std::size_t bookkeepingBytes = 256;

}  // namespace

Ipv4Reassembler::Ipv4Reassembler(const ReassemblyLimits& limits) : limits(limits) {}

std::optional<std::span<const unsigned char>> Ipv4Reassembler::Add(const Ipv4Fragment& fragment) {
    const PendingList::iterator found = Find(fragment);
    Pending& datagram = *found;
    if (datagram.dropped) {
        ++stats.droppedFragments;
        return std::nullopt;
    }
    // Counted before Store, so that a drop caused by this fragment includes it in
    // droppedFragments.
    ++datagram.fragments;
    if (const std::optional<DropReason> reason = Store(datagram, fragment)) {
        Drop(datagram, *reason);
    } else if (Complete(datagram)) {
        const std::size_t first = dataStart - datagram.headerWidth;
        const std::size_t length = datagram.headerWidth + *datagram.dataLength;
        // The buffer changes owner before the entry is erased, which keeps the returned span
        // valid.
        completed = std::move(datagram.datagram);
        ++stats.reassembled;
        stats.joinedFragments += datagram.fragments;
        Erase(found);
        return std::span<const unsigned char>(completed).subspan(first, length);
    }
    UpdateBytesHeld(datagram);
    // May erase this very datagram, so the reference must not be used afterwards.
    EvictOverLimit();
    return std::nullopt;
}

void Ipv4Reassembler::Finish() {
    for (Pending& datagram : byArrival) {
        if (!datagram.dropped) {
            Drop(datagram, DropReason::incomplete);
        }
    }
    byArrival.clear();
    byKey.clear();
    bytesHeld = 0;
}

Ipv4Reassembler::PendingList::iterator Ipv4Reassembler::Find(const Ipv4Fragment& fragment) {
    const auto [entry, added] = byKey.try_emplace(fragment.key);
    if (added) {
        Pending& datagram = byArrival.emplace_back();
        datagram.key = fragment.key;
        datagram.firstFragment = fragment.position;
        datagram.firstPacket = packetsRead;
        // Reuses the memory of the datagram last returned, which ends the validity of the caller's
        // span.
        datagram.datagram = std::move(completed);
        datagram.datagram.clear();
        // List iterators stay valid while other entries come and go, so the map can hold them.
        entry->second = std::prev(byArrival.end());
    }
    return entry->second;
}

std::optional<DropReason> Ipv4Reassembler::Store(Pending& datagram, const Ipv4Fragment& fragment) {
    const std::size_t first = fragment.offset;
    const std::size_t end = first + fragment.data.size();
    // The header width may be unknown yet, so the smallest is assumed: data may end at 65,515 at
    // most.
    if (end > largestDatagram - smallestHeader) {
        return DropReason::malformed;
    }
    if (fragment.moreFragments) {
        if (fragment.data.empty() || fragment.data.size() % fragmentUnit != 0 ||
            (datagram.dataLength && end > *datagram.dataLength)) {
            return DropReason::malformed;
        }
    } else if ((datagram.dataLength && *datagram.dataLength != end) ||
               (!datagram.received.empty() && datagram.received.back().second > end)) {
        return DropReason::malformed;
    }

    // The first range that ends after this fragment begins is the only one it could share bytes with.
    auto next = std::upper_bound(datagram.received.begin(), datagram.received.end(), first,
                                 [](std::size_t offset, const Range& range) { return offset < range.second; });
    if (next != datagram.received.end() && next->first < end) {
        return DropReason::overlapping;
    }

    if (!fragment.moreFragments) {
        datagram.dataLength = static_cast<std::uint32_t>(end);
        datagram.datagram.reserve(dataStart + end);
    }
    // Fragments may come out of order, so the buffer only ever grows to the furthest end seen;
    // bytes not received yet stay zero.
    if (datagram.datagram.size() < dataStart + end) {
        datagram.datagram.resize(dataStart + end);
    }
    std::memcpy(datagram.datagram.data() + dataStart + first, fragment.data.data(), fragment.data.size());
    if (first == 0) {
        datagram.headerWidth = fragment.header.size();
        // Places the header directly in front of the data: one of 20 bytes fills bytes 40 to 59 of
        // the buffer.
        std::memcpy(datagram.datagram.data() + dataStart - datagram.headerWidth, fragment.header.data(),
                    datagram.headerWidth);
    }
    // Repeats the size check with the real header width: 65,512 data bytes pass the first one, but
    // with a 24-byte header make 65,536.
    if (datagram.dataLength && datagram.headerWidth + *datagram.dataLength > largestDatagram) {
        return DropReason::malformed;
    }

    // An empty last fragment only sets the length; an empty range would break the rule that ranges
    // are joined.
    if (first == end) {
        return std::nullopt;
    }
    // With [0, 8) and [16, 24) held, a fragment for [8, 16) touches both and leaves the single
    // range [0, 24).
    const bool joinsPrevious = next != datagram.received.begin() && std::prev(next)->second == first;
    const bool joinsNext = next != datagram.received.end() && next->first == end;
    if (joinsPrevious && joinsNext) {
        std::prev(next)->second = next->second;
        datagram.received.erase(next);
    } else if (joinsPrevious) {
        std::prev(next)->second = static_cast<std::uint32_t>(end);
    } else if (joinsNext) {
        next->first = static_cast<std::uint32_t>(first);
    } else {
        datagram.received.insert(next, {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)});
    }
    return std::nullopt;
}

bool Ipv4Reassembler::Complete(const Pending& datagram) const {
    return datagram.headerWidth != 0 && datagram.dataLength && datagram.received.size() == 1 &&
           datagram.received.front() == Range{0, *datagram.dataLength};
}

void Ipv4Reassembler::Drop(Pending& datagram, DropReason reason) {
    ReassemblyStats::Drops& drops = stats.dropped[static_cast<std::size_t>(reason)];
    ++drops.datagrams;
    // Fragments that arrive after the drop are counted one by one in Add.
    stats.droppedFragments += datagram.fragments;
    if (drops.firstFragments.size() < ReassemblyStats::positionsKept) {
        drops.firstFragments.push_back(datagram.firstFragment);
    }
    datagram.dropped = true;
    datagram.datagram = {};
    datagram.received = {};
}

void Ipv4Reassembler::Erase(PendingList::iterator datagram) {
    bytesHeld -= datagram->bytesHeld;
    byKey.erase(datagram->key);
    byArrival.erase(datagram);
}

// Keeps the total equal to the sum over the entries by replacing this entry's old share. Capacity
// is counted rather than size, because a reused buffer may be larger than its contents.
void Ipv4Reassembler::UpdateBytesHeld(Pending& datagram) {
    const std::size_t held =
        bookkeepingBytes + datagram.datagram.capacity() + datagram.received.capacity() * sizeof(Range);
    bytesHeld = bytesHeld - datagram.bytesHeld + held;
    datagram.bytesHeld = held;
}

void Ipv4Reassembler::DropExpired() {
    // Entries are in order of firstPacket, so the first one still within the limit ends the
    // search. With a limit of 10,000, a datagram begun at packet 5 goes at packet 10,006.
    while (!byArrival.empty() && packetsRead - byArrival.front().firstPacket > limits.pendingPackets) {
        if (!byArrival.front().dropped) {
            Drop(byArrival.front(), DropReason::expired);
        }
        Erase(byArrival.begin());
    }
}

void Ipv4Reassembler::EvictOverLimit() {
    while (bytesHeld > limits.pendingBytes && !byArrival.empty()) {
        // An entry dropped earlier is already in the statistics and is only removed.
        if (!byArrival.front().dropped) {
            Drop(byArrival.front(), DropReason::evicted);
        }
        Erase(byArrival.begin());
    }
}

}  // namespace zorix::extractor
