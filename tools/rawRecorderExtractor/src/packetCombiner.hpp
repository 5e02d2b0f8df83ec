// Collects the frames of TORVA samples and joins the data frames of each sample once it is complete.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "packetData.hpp"

namespace zorix::extractor {

// Samples are ordered by topic (signed), component, application tag, then sample id (unsigned).
struct SampleIdentifier {
    std::int32_t topic = 0;
    std::uint16_t component = 0;
    std::uint16_t applicationTag = 0;
    std::uint32_t sampleId = 0;

    auto operator<=>(const SampleIdentifier&) const = default;
};

// The samples of one stream share these fields; their sample ids count on.
struct StreamIdentifier {
    std::int32_t topic = 0;
    std::uint16_t component = 0;
    std::uint16_t applicationTag = 0;

    auto operator<=>(const StreamIdentifier&) const = default;
};

struct FrameMetadata {
    std::uint16_t frameId = 0;
    std::uint16_t frameCount = 0;  // as announced by the frame's own packet
    std::uint8_t kind = 0;
    bool simulated = false;
    bool littleEndian = false;
    std::int32_t status = 0;
    std::int64_t taiTime = 0;      // nanoseconds TAI, from the TORVA header
    std::int64_t captureTime = 0;  // nanoseconds, from the capture file
};

struct CombinedFrames {
    SampleIdentifier sample;
    // The payloads of the data frames (kind 0x00) in ascending frame-id order.
    std::vector<unsigned char> data;
    // Every frame received for the sample, whatever its kind.
    std::map<std::uint16_t, FrameMetadata> metadata;
};

// A sample and how many of its frames came.
struct SampleReport {
    SampleIdentifier sample;
    std::size_t framesReceived = 0;  // distinct frame ids
    std::uint16_t frameCount = 0;    // as announced by its last packet
};

// What the combiner did with the packets it was given.
struct SampleStats {
    // Samples listed at most, unless every one is kept; the counts go on beyond them.
    static constexpr std::size_t samplesListed = 5;

    std::uint64_t completed = 0;
    std::uint64_t incomplete = 0;
    // Frames received again with the bytes the sample holds already, before or just after it completed.
    std::uint64_t duplicateFrames = 0;
    // Frames received again with other bytes: the later bytes replaced the earlier ones.
    std::uint64_t conflictingFrames = 0;
    // In the order they were given up: the first ones, or all of them when listEverySample is set.
    std::vector<SampleReport> incompleteSamples;
    bool listEverySample = false;
};

class PacketCombiner {
public:
    using Callback = std::function<void(const CombinedFrames&)>;

    // With a window of N (not 0), a sample still incomplete when the N-th sample after it in its stream
    // begins (its first frame arrives) is given up as incomplete; 0 holds every sample until Finish.
    explicit PacketCombiner(Callback callback, std::size_t window = 0);

    // Stores the packet's frame. A sample is complete when the number of packets received for it equals
    // the frame count of the packet that just arrived; the callback then runs inside this call and the
    // sample starts afresh. A frame id received again counts again when its payload differs (the later
    // bytes replace the earlier ones), and not at all when it is the same (a duplicate); a packet that
    // repeats a frame of the sample its stream completed last, time stamp and payload, is a duplicate
    // too. Throws what the callback throws.
    void AddSample(const PacketData& packet);

    // Gives up every sample still incomplete; call it once, at the end of the run.
    void Finish();

    const SampleStats& Stats() const { return stats; }
    void ListEverySample(bool list) { stats.listEverySample = list; }
    // Before the first packet only.
    void SetWindow(std::size_t samples) { window = samples; }

private:
    struct HeldFrame {
        FrameMetadata metadata;
        std::vector<unsigned char> payload;
    };
    struct Accumulating {
        std::map<std::uint16_t, HeldFrame> frames;
        // Packets received since the accumulation began; 16 bits, so it wraps like the frame count.
        std::uint16_t count = 0;
        std::uint16_t lastFrameCount = 0;
        std::uint64_t place = 0;  // in the order in which the samples of its stream began
    };
    struct Completed {
        SampleIdentifier sample;
        std::map<std::uint16_t, HeldFrame> frames;
    };
    struct Stream {
        std::uint64_t samplesBegun = 0;
        std::map<std::uint64_t, SampleIdentifier> accumulatingByPlace;
        // A packet that repeats a frame of the sample completed last, time stamp and payload included (a
        // mirror port's copy of its last frame, say), is a duplicate, not the start of a sample.
        std::optional<Completed> lastCompleted;
    };
    using AccumulatingMap = std::map<SampleIdentifier, Accumulating>;

    AccumulatingMap::iterator Begin(const SampleIdentifier& sample, Stream& stream);
    static bool IsLateDuplicate(const SampleIdentifier& sample, const Stream& stream, const FrameMetadata& frame,
                                std::span<const unsigned char> payload);
    void Complete(AccumulatingMap::iterator entry, Stream& stream);
    void CombineFrames(const SampleIdentifier& sample, const Accumulating& held);
    void GiveUp(AccumulatingMap::iterator entry, Stream& stream);

    std::size_t window;
    AccumulatingMap accumulating;
    std::map<StreamIdentifier, Stream> streams;
    Callback callback;
    // Kept from one sample to the next, so that its data buffer is allocated once rather than per sample.
    CombinedFrames combined;
    SampleStats stats;
};

}  // namespace zorix::extractor
