/*
 * Gathers packets into samples and passes each complete one to a callback. AddSample finds or
 * begins the packet's sample, stores the frame and completes the sample once its count is reached.
 * A sample in progress is entered twice, in `accumulating` by identifier and in its stream's
 * `accumulatingByPlace` by the order of beginning; Begin adds both entries, and Complete and
 * GiveUp remove both. Samples that never complete leave through GiveUp, either when the window
 * passes them or in Finish.
 */
#include "packetCombiner.hpp"

#include <algorithm>

namespace zorix::extractor {
namespace {

SampleIdentifier SampleOf(const PacketData& packet) {
    return {packet.Topic(), packet.Component(), packet.ApplicationTag(), packet.SampleId()};
}

StreamIdentifier StreamOf(const SampleIdentifier& sample) {
    return {sample.topic, sample.component, sample.applicationTag};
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

PacketCombiner::PacketCombiner(Callback callback, std::size_t window) : window(window), callback(std::move(callback)) {}

void PacketCombiner::AddSample(const PacketData& packet) {
    const SampleIdentifier sample = SampleOf(packet);
    const FrameMetadata frame = MetadataOf(packet);
    // Creates the stream at its first packet. Streams are not erased, and std::map keeps
    // references valid, so this one holds throughout the call.
    Stream& stream = streams[StreamOf(sample)];
    auto entry = accumulating.find(sample);
    if (entry == accumulating.end()) {
        // Asked only when the sample is not in progress; otherwise a late copy would begin a new
        // sample that could never complete.
        if (IsLateDuplicate(sample, stream, frame, packet.payload)) {
            ++stats.duplicateFrames;
            return;
        }
        entry = Begin(sample, stream);
    }
    Accumulating& frames = entry->second;
    const auto [held, added] = frames.frames.try_emplace(frame.frameId);
    if (!added) {
        if (std::ranges::equal(held->second.payload, packet.payload)) {
            ++stats.duplicateFrames;
            return;
        }
        ++stats.conflictingFrames;
    }
    // Reached for new frames and for conflicting ones, so both raise the count: with a frame count
    // of 3, ids 1, 1 (other bytes) and 2 complete the sample.
    held->second = {frame, {packet.payload.begin(), packet.payload.end()}};
    ++frames.count;
    frames.lastFrameCount = frame.frameCount;
    if (frames.count == frame.frameCount) {
        // Erases the entry, so `frames` and `held` must not be used afterwards.
        Complete(entry, stream);
    }
}

void PacketCombiner::Finish() {
    for (auto& [id, stream] : streams) {
        // GiveUp erases the entry at the front, so the front is looked up anew each time and the
        // loop ends.
        while (!stream.accumulatingByPlace.empty()) {
            GiveUp(accumulating.find(stream.accumulatingByPlace.begin()->second), stream);
        }
    }
}

PacketCombiner::AccumulatingMap::iterator PacketCombiner::Begin(const SampleIdentifier& sample, Stream& stream) {
    const std::uint64_t place = stream.samplesBegun++;
    if (window != 0) {
        // With a window of 2, the sample at place 5 pushes out those at places up to 3. This runs
        // before the new sample is entered, so it cannot push out itself.
        while (!stream.accumulatingByPlace.empty() && stream.accumulatingByPlace.begin()->first + window <= place) {
            GiveUp(accumulating.find(stream.accumulatingByPlace.begin()->second), stream);
        }
    }
    stream.accumulatingByPlace.emplace(place, sample);
    const auto entry = accumulating.try_emplace(sample).first;
    entry->second.place = place;
    return entry;
}

bool PacketCombiner::IsLateDuplicate(const SampleIdentifier& sample, const Stream& stream, const FrameMetadata& frame,
                                     std::span<const unsigned char> payload) {
    if (!stream.lastCompleted || stream.lastCompleted->sample != sample) {
        return false;
    }
    const auto held = stream.lastCompleted->frames.find(frame.frameId);
    return held != stream.lastCompleted->frames.end() && held->second.metadata.taiTime == frame.taiTime &&
           std::ranges::equal(held->second.payload, payload);
}

void PacketCombiner::Complete(AccumulatingMap::iterator entry, Stream& stream) {
    // Comes first because it reads the frames that are moved away below. If the callback throws,
    // the sample is neither counted as completed nor removed.
    CombineFrames(entry->first, entry->second);
    ++stats.completed;
    stream.lastCompleted = Completed{entry->first, std::move(entry->second.frames)};
    // Moving the frames out leaves `place` intact, but it has to be read before the entry is
    // erased.
    stream.accumulatingByPlace.erase(entry->second.place);
    accumulating.erase(entry);
}

void PacketCombiner::CombineFrames(const SampleIdentifier& sample, const Accumulating& held) {
    // Only frame ids up to the packet count are joined; the others stay in the metadata.
    const auto joinedEnd = held.frames.upper_bound(held.count);
    const auto isData = [](const HeldFrame& frame) { return frame.metadata.kind == kindData; };

    // The first pass adds up the sizes so that the buffer grows at most once; clearing it keeps
    // the capacity gained from earlier samples.
    std::size_t dataBytes = 0;
    combined.metadata.clear();
    for (auto entry = held.frames.begin(); entry != held.frames.end(); ++entry) {
        combined.metadata.emplace_hint(combined.metadata.end(), entry->first, entry->second.metadata);
    }
    for (auto entry = held.frames.begin(); entry != joinedEnd; ++entry) {
        dataBytes += isData(entry->second) ? entry->second.payload.size() : 0;
    }
    combined.sample = sample;
    combined.data.clear();
    combined.data.reserve(dataBytes);
    for (auto entry = held.frames.begin(); entry != joinedEnd; ++entry) {
        if (isData(entry->second)) {
            combined.data.insert(combined.data.end(), entry->second.payload.begin(), entry->second.payload.end());
        }
    }
    callback(combined);
}

void PacketCombiner::GiveUp(AccumulatingMap::iterator entry, Stream& stream) {
    ++stats.incomplete;
    // The limit applies to the list alone. A report gives the number of distinct frame ids, which
    // is lower than `count` when conflicting frames came.
    if (stats.listEverySample || stats.incompleteSamples.size() < SampleStats::samplesListed) {
        stats.incompleteSamples.push_back({entry->first, entry->second.frames.size(), entry->second.lastFrameCount});
    }
    stream.accumulatingByPlace.erase(entry->second.place);
    accumulating.erase(entry);
}

}  // namespace zorix::extractor
