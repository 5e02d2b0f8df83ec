// Joins the fragments of IPv4 datagrams, whatever order they arrive in, within bounded memory, and
// counts the datagrams it has to give up.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorix::extractor {

// Where a packet is in the run: the input it was read from (counted from 0, in the order given) and its
// number in that input (counted from 1).
struct PacketPosition {
    std::size_t input = 0;
    std::uint64_t number = 0;

    auto operator<=>(const PacketPosition&) const = default;
};

// Why a datagram was given up.
enum class DropReason : std::uint8_t {
    overlapping,  // two of its fragments share bytes
    malformed,    // a fragment that cannot belong to a valid datagram: misaligned, beyond 65,535 bytes, or
                  // ending it at another length than an earlier last fragment did
    expired,      // still incomplete after the pending limit in packets
    evicted,      // the oldest pending datagram when pending fragments exceeded the memory limit
    incomplete,   // still incomplete at the end of the run
};
constexpr std::size_t dropReasonCount = 5;

struct ReassemblyStats {
    // Positions listed per reason at most; the count goes on beyond them.
    static constexpr std::size_t positionsKept = 20;

    struct Drops {
        std::uint64_t datagrams = 0;
        // The position of the first fragment received of each dropped datagram, in the order of the drops.
        std::vector<PacketPosition> firstFragments;
    };

    std::uint64_t reassembled = 0;
    // The fragments of the datagrams reassembled, and of those dropped (late ones included).
    std::uint64_t joinedFragments = 0;
    std::uint64_t droppedFragments = 0;
    std::array<Drops, dropReasonCount> dropped;

    const Drops& operator[](DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }
};

// The fragments of one datagram share these fields of their IPv4 headers.
struct FragmentKey {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;

    auto operator<=>(const FragmentKey&) const = default;
};

struct Ipv4Fragment {
    FragmentKey key;
    std::size_t offset = 0;  // of its data within the datagram's data, in bytes
    bool moreFragments = false;
    std::span<const unsigned char> header;  // its IPv4 header, options included
    std::span<const unsigned char> data;
    PacketPosition position;
};

struct ReassemblyLimits {
    // Memory held by pending datagrams, their buffers and bookkeeping; at least one largest datagram.
    std::size_t pendingBytes = 64 << 20;
    // Packets read (of any kind) after its first fragment for which a datagram may stay incomplete.
    std::uint64_t pendingPackets = 10'000;
};

class Ipv4Reassembler {
public:
    explicit Ipv4Reassembler(const ReassemblyLimits& limits = {});

    // Counts one packet read, before it is handled; drops the datagrams pending for too long.
    void CountPacket() {
        ++packetsRead;
        if (!byArrival.empty()) {
            DropExpired();
        }
    }

    // Adds a fragment. Returns the datagram it completes (the IPv4 header of its first fragment, then
    // all of its data), which stays valid until the next call; otherwise nothing.
    std::optional<std::span<const unsigned char>> Add(const Ipv4Fragment& fragment);

    // Gives up every datagram still pending, as never completed.
    void Finish();

    const ReassemblyStats& Stats() const { return stats; }

private:
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // data bytes [first, second)

    struct Pending {
        FragmentKey key;
        PacketPosition firstFragment;
        std::uint64_t firstPacket = 0;  // packets read when its first fragment came
        std::uint64_t fragments = 0;    // received so far
        // The IPv4 header of the first fragment ends where the data begins, at dataStart.
        std::vector<unsigned char> datagram;
        std::size_t headerWidth = 0;  // 0 until the first fragment has come
        std::vector<Range> received;  // ascending, disjoint, adjacent ranges joined
        std::optional<std::uint32_t> dataLength;  // known once the last fragment has come
        // A datagram already reported as dropped keeps taking its fragments until it expires, so that
        // they do not start a datagram of their own.
        bool dropped = false;
        std::size_t bytesHeld = 0;
    };
    using PendingList = std::list<Pending>;

    PendingList::iterator Find(const Ipv4Fragment& fragment);
    // Stores the fragment; returns why the datagram must be dropped, if it must.
    std::optional<DropReason> Store(Pending& datagram, const Ipv4Fragment& fragment);
    bool Complete(const Pending& datagram) const;
    void Drop(Pending& datagram, DropReason reason);
    void Erase(PendingList::iterator datagram);
    void UpdateBytesHeld(Pending& datagram);
    void DropExpired();
    void EvictOverLimit();

    ReassemblyLimits limits;
    PendingList byArrival;  // oldest first
    std::map<FragmentKey, PendingList::iterator> byKey;
    std::size_t bytesHeld = 0;
    std::uint64_t packetsRead = 0;
    // The datagram last completed; its buffer serves the next datagram once the caller is done with it.
    std::vector<unsigned char> completed;
    ReassemblyStats stats;
};

}  // namespace zorix::extractor
