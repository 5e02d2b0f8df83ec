// Collects the frames of TORVA samples and joins the data frames of each sample once it is complete.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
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

class PacketCombiner {
public:
    using Callback = std::function<void(const CombinedFrames&)>;

    explicit PacketCombiner(Callback callback);

    // Stores the packet's frame. A sample is complete when the number of packets received for it
    // (repeated frame ids count again) equals the frame count of the packet that just arrived; the
    // callback then runs inside this call and the sample starts afresh. Throws what the callback throws.
    void AddSample(const PacketData& packet);

private:
    void CombineFrames(const SampleIdentifier& sample);

    std::map<SampleIdentifier, std::map<std::uint16_t, FrameMetadata>> metadataBySample;
    std::map<SampleIdentifier, std::map<std::uint16_t, std::vector<unsigned char>>> payloadsBySample;
    // Reset to 0 after a sample is combined, never removed; 16 bits, so it wraps like the frame count.
    std::map<SampleIdentifier, std::uint16_t> countsBySample;
    Callback callback;
    // Kept from one sample to the next, so that its data buffer is allocated once rather than per sample.
    CombinedFrames combined;
};

}  // namespace zorix::extractor
