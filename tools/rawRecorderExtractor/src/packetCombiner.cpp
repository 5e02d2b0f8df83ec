#include "packetCombiner.hpp"

#include <utility>

namespace zorix::extractor {
namespace {

SampleIdentifier SampleOf(const PacketData& packet) {
    return {packet.Topic(), packet.Component(), packet.ApplicationTag(), packet.SampleId()};
}

FrameMetadata MetadataOf(const PacketData& packet) {
    return {
        .frameId = packet.FrameId(),
        .frameCount = packet.FrameCount(),
        .kind = packet.Kind(),
        .simulated = packet.Simulated(),
        .littleEndian = packet.LittleEndian(),
        .status = packet.Status(),
        .taiTime = packet.TaiTime(),
        .captureTime = packet.captureTime,
    };
}

}  // namespace

PacketCombiner::PacketCombiner(Callback callback) : callback(std::move(callback)) {}

void PacketCombiner::AddSample(const PacketData& packet) {
    const SampleIdentifier sample = SampleOf(packet);
    const FrameMetadata frame = MetadataOf(packet);
    std::uint16_t& count = countsBySample[sample];
    const auto accumulating = payloadsBySample.find(sample);
    if (accumulating != payloadsBySample.end()) {
        accumulating->second[frame.frameId].assign(packet.payload.begin(), packet.payload.end());
        metadataBySample[sample][frame.frameId] = frame;
        ++count;
    } else {
        payloadsBySample[sample] = {{frame.frameId, {packet.payload.begin(), packet.payload.end()}}};
        metadataBySample[sample] = {{frame.frameId, frame}};
        count = 1;
    }
    if (count == frame.frameCount) {
        CombineFrames(sample);
        count = 0;
        metadataBySample.erase(sample);
        payloadsBySample.erase(sample);
    }
}

void PacketCombiner::CombineFrames(const SampleIdentifier& sample) {
    const std::map<std::uint16_t, FrameMetadata>& metadata = metadataBySample.at(sample);
    const std::map<std::uint16_t, std::vector<unsigned char>>& payloads = payloadsBySample.at(sample);
    // Only frame ids up to the packet count are joined; the others stay in the metadata.
    const auto joinedEnd = payloads.upper_bound(countsBySample.at(sample));
    const auto isData = [&](std::uint16_t frameId) { return metadata.at(frameId).kind == kindData; };

    std::size_t dataBytes = 0;
    for (auto entry = payloads.begin(); entry != joinedEnd; ++entry) {
        dataBytes += isData(entry->first) ? entry->second.size() : 0;
    }
    combined.sample = sample;
    combined.metadata = metadata;
    combined.data.clear();
    combined.data.reserve(dataBytes);
    for (auto entry = payloads.begin(); entry != joinedEnd; ++entry) {
        if (isData(entry->first)) {
            combined.data.insert(combined.data.end(), entry->second.begin(), entry->second.end());
        }
    }
    callback(combined);
}

}  // namespace zorix::extractor
