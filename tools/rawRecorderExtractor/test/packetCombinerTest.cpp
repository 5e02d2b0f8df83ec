/*
 * Checks how frames of a sample are gathered, counted and joined. Each test builds packets,
 * encodes them, decodes them again and hands the results to a combiner, which calls back with the
 * joined data and per-frame metadata once a sample has as many counted frames as its frame count.
 * What the callback collected and the combiner's statistics are then compared with the expected
 * values. Samples still open are reported as incomplete when newer ones push them out of the
 * window or when Finish is called, so tests that count them must call Finish first.
 */
#include "packetCombiner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "packetDecoder.hpp"
#include "torvaFrame.hpp"

namespace {

using namespace zorix::extractor;
using zorix::capture::Bytes;
using zorix::capture::TorvaPacket;

// Feeds a packet through the real decoder into a combiner.
void AddTo(PacketCombiner& combiner, const TorvaPacket& packet) {
    const Bytes frame = zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
    // The frame id doubles as the nanosecond fraction, so each frame of a sample gets its own
    // capture time: frame 1 is captured at 20 s + 1 ns, or 20'000'000'001. The struct only points
    // into the frame's bytes, so those must stay alive until the sample has been added.
    const CapturedFrame captured{.bytes = frame.data(),
                                 .capturedLength = static_cast<std::uint32_t>(frame.size()),
                                 .wireLength = static_cast<std::uint32_t>(frame.size()),
                                 .seconds = 20,
                                 .fraction = packet.frameId,
                                 .nanosecondPrecision = true,
                                 .number = 1};
    std::ostringstream messages;
    // A fresh decoder for each packet means no decoder state carries over between frames. The
    // result is dereferenced unchecked, so the packet passed in must be one that decodes to a
    // sample.
    combiner.AddSample(*PacketDecoder({}, messages).Decode(captured));
}

// A combiner with the wren camera's window, and what it hands on.
class PacketCombinerTest : public testing::Test {
protected:
    void Add(const TorvaPacket& packet) { AddTo(combiner, packet); }

    // Declared before the combiner because the combiner's callback appends to it: members are
    // built in this order and destroyed in reverse, so the vector outlives its user.
    std::vector<CombinedFrames> combined;
    PacketCombiner combiner{[this](const CombinedFrames& frames) { combined.push_back(frames); }, 64};
};

std::vector<std::uint32_t> SampleIds(const std::vector<SampleReport>& reports) {
    std::vector<std::uint32_t> ids;
    for (const auto& report : reports) {
        ids.push_back(report.sample.sampleId);
    }
    return ids;
}

// Topic, component and application tag keep the defaults of TorvaPacket, which are 1, 2 and 3 in
// the expectations below, so frames built here belong to one stream unless a test changes them.
TorvaPacket Frame(std::uint32_t sampleId, std::uint16_t frameId, std::uint16_t frameCount, Bytes payload = {},
                  std::uint8_t kind = 0x00) {
    TorvaPacket packet;
    packet.sampleId = sampleId;
    packet.frameId = frameId;
    packet.frameCount = frameCount;
    packet.kind = kind;
    packet.payload = std::move(payload);
    return packet;
}

// Ids come out in the iteration order of the metadata, and each key is checked against the frame
// id stored in its entry.
std::vector<std::uint16_t> FrameIds(const CombinedFrames& frames) {
    std::vector<std::uint16_t> ids;
    for (const auto& [id, frame] : frames.metadata) {
        EXPECT_EQ(id, frame.frameId);
        ids.push_back(id);
    }
    return ids;
}

TEST_F(PacketCombinerTest, JoinsTheDataFramesInFrameIdOrderWhateverTheirArrival) {
    // The names tell the order of arrival, not the frame ids: the frames arrive as 2, 0, 1, and
    // the joined bytes must still run 0, 1, 2.
    TorvaPacket last = Frame(7, 1, 3, {0x10, 0x11});
    last.topic = -9;
    last.component = 0xFFFE;
    last.applicationTag = 40;
    last.taiTime = 1'000'000'000'000'000'123;
    last.simulated = true;
    last.littleEndian = true;
    last.status = -3;
    // Copied only after the shared fields are set, so that the three frames differ in nothing but
    // frame id and payload.
    TorvaPacket first = last, second = last;
    first.frameId = 2;
    first.payload = {0x20};
    second.frameId = 0;
    second.payload = {0x00, 0x01, 0x02};

    Add(first);
    Add(second);
    EXPECT_TRUE(combined.empty());
    Add(last);

    ASSERT_EQ(combined.size(), 1u);
    const CombinedFrames& sample = combined[0];
    EXPECT_EQ(sample.sample, (SampleIdentifier{-9, 0xFFFE, 40, 7}));
    EXPECT_EQ(sample.data, (Bytes{0x00, 0x01, 0x02, 0x10, 0x11, 0x20}));
    EXPECT_EQ(FrameIds(sample), (std::vector<std::uint16_t>{0, 1, 2}));
    const FrameMetadata& frame = sample.metadata.at(1);
    EXPECT_EQ(frame.frameCount, 3);
    EXPECT_EQ(frame.kind, 0x00);
    EXPECT_TRUE(frame.simulated);
    EXPECT_TRUE(frame.littleEndian);
    EXPECT_EQ(frame.status, -3);
    EXPECT_EQ(frame.taiTime, 1'000'000'000'000'000'123);
    EXPECT_EQ(frame.captureTime, 20'000'000'001);
}

TEST_F(PacketCombinerTest, InterleavedSamplesAreCombinedEachAtItsOwnCount) {
    // Equal sample ids in another topic, component or application tag are other samples.
    TorvaPacket otherTopic = Frame(1, 1, 2, {0xB1});
    otherTopic.topic = 99;
    TorvaPacket otherComponent = Frame(1, 1, 2, {0xC1});
    otherComponent.component = 99;
    TorvaPacket otherTag = Frame(1, 1, 2, {0xD1});
    otherTag.applicationTag = 99;

    Add(Frame(1, 0, 2, {0xA0}));
    // Were the topic left out of the key, this frame would complete sample 1 with 0xA0, 0xB1. The
    // component and tag variants guard the other parts of the key in the same way.
    Add(otherTopic);
    Add(otherComponent);
    Add(Frame(2, 0, 3, {0x20}));
    Add(otherTag);
    Add(Frame(3, 0, 2, {0x30}));  // never completed
    Add(Frame(1, 1, 2, {0xA1}));
    Add(Frame(2, 1, 3, {0x21}));
    EXPECT_EQ(combined.size(), 1u);
    Add(Frame(2, 2, 3, {0x22}));

    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[0].sample, (SampleIdentifier{1, 2, 3, 1}));
    EXPECT_EQ(combined[0].data, (Bytes{0xA0, 0xA1}));
    EXPECT_EQ(combined[1].sample, (SampleIdentifier{1, 2, 3, 2}));
    EXPECT_EQ(combined[1].data, (Bytes{0x20, 0x21, 0x22}));
}

TEST_F(PacketCombinerTest, ARepeatedFrameIdWithOtherBytesCountsAgainAndTheLaterPayloadWins) {
    // Frame 0 counts twice because its bytes differ, so with frame 1 the count of 3 is reached and
    // the sample is handed on without frame 2.
    Add(Frame(5, 0, 3, {0x01}));
    Add(Frame(5, 0, 3, {0x02}));
    Add(Frame(5, 1, 3, {0x11}));
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].data, (Bytes{0x02, 0x11}));
    EXPECT_EQ(FrameIds(combined[0]), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(combiner.Stats().conflictingFrames, 1u);
    EXPECT_EQ(combiner.Stats().duplicateFrames, 0u);

    // The late frame 2 starts the sample afresh.
    Add(Frame(5, 2, 3, {0x22}));
    Add(Frame(5, 0, 3, {0x03}));
    EXPECT_EQ(combined.size(), 1u);
    Add(Frame(5, 1, 3, {0x12}));
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[1].data, (Bytes{0x03, 0x12, 0x22}));
}

TEST_F(PacketCombinerTest, OnlyDataFramesWithIdsUpToTheCountAreJoined) {
    // Kinds 0x20, 0x80 and 0x40 count towards the five frames and keep their metadata, but their
    // payloads stay out of the data. Frame id 6 lies above the count of 5 and is treated likewise,
    // which leaves only 0xA3.
    Add(Frame(1, 0, 5, {0xA0}, 0x20));
    Add(Frame(1, 1, 5, {0xA1}, 0x80));
    Add(Frame(1, 2, 5, {0xA2}, 0x40));
    Add(Frame(1, 3, 5, {0xA3}, 0x00));
    Add(Frame(1, 6, 5, {0xA6}, 0x00));
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].data, (Bytes{0xA3}));
    EXPECT_EQ(FrameIds(combined[0]), (std::vector<std::uint16_t>{0, 1, 2, 3, 6}));
    EXPECT_EQ(combined[0].metadata.at(1).kind, 0x80);

    // One frame reaches the count of 1 at once, but its id 5 is above that count, so the sample is
    // handed on with empty data.
    Add(Frame(2, 5, 1, {0xB5}));
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_TRUE(combined[1].data.empty());
    EXPECT_EQ(FrameIds(combined[1]), (std::vector<std::uint16_t>{5}));
}

TEST_F(PacketCombinerTest, AFrameCountOfZeroIsReachedOnlyWhenThe16BitCountWraps) {
    // Each repeat of a frame id carries other bytes, so that it counts.
    for (int packet = 1; packet < 65536; ++packet) {
        // The packet number, high byte first, is the payload, so frames with the same id never
        // carry equal bytes and none is dropped as a duplicate.
        Add(Frame(1, static_cast<std::uint16_t>(packet % 3), 0,
                  {static_cast<unsigned char>(packet >> 8), static_cast<unsigned char>(packet)}));
    }
    EXPECT_TRUE(combined.empty());
    // This is packet 65,536, where a 16-bit count returns to 0 and so equals the frame count. Of
    // the ids 0, 1 and 2 only 0 is not above that count, so the data is just this latest payload.
    Add(Frame(1, 0, 0, {0x0F}));
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].data, (Bytes{0x0F}));
    EXPECT_EQ(combined[0].metadata.size(), 3u);
}

TEST_F(PacketCombinerTest, ADuplicateFrameDoesNotCountAndLeavesTheSampleAsWithoutIt) {
    TorvaPacket first = Frame(4, 0, 3, {0x00, 0x01});
    first.taiTime = 100;
    TorvaPacket again = first;
    again.taiTime = 200;  // a copy of the same frame, as a mirror port delivers it, keeps the first one's data
    Add(first);
    Add(again);
    Add(Frame(4, 2, 3, {0x20}));
    EXPECT_TRUE(combined.empty()) << "a duplicate must not complete the sample early";
    Add(Frame(4, 1, 3, {0x10}));
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].data, (Bytes{0x00, 0x01, 0x10, 0x20}));
    EXPECT_EQ(combined[0].metadata.at(0).taiTime, 100);

    // Its last frame once more, right after it completed: a duplicate too, no new sample.
    Add(Frame(4, 1, 3, {0x10}));
    // A frame of a later sample with the same id (another time stamp) begins the sample anew.
    TorvaPacket later = Frame(4, 2, 3, {0x21});
    later.taiTime = 300;
    Add(later);
    combiner.Finish();
    EXPECT_EQ(combined.size(), 1u);
    // The two are the copy with time stamp 200, which shows that a differing time stamp alone does
    // not make a frame a conflict, and frame 1 repeated after completion.
    EXPECT_EQ(combiner.Stats().duplicateFrames, 2u);
    EXPECT_EQ(combiner.Stats().conflictingFrames, 0u);
    EXPECT_EQ(combiner.Stats().completed, 1u);
    // The sample begun anew by the later frame 2 has one frame of three, and Finish reports it.
    EXPECT_EQ(combiner.Stats().incomplete, 1u);
}

TEST(PacketCombinerWindow, ASampleIsGivenUpWhenTheNthSampleAfterItInItsStreamBegins) {
    struct Case {
        const char* name;
        std::size_t window;
        std::vector<std::uint32_t> givenUpBeforeFinish;
    };
    // Samples 1 and 3 miss a frame; 2, 4 and 5 are complete. Sample 4 of another stream comes between.
    const Case cases[] = {
        {"a window of 2: sample 1 when sample 3 begins, sample 3 when sample 5 begins", 2, {1, 3}},
        {"a window of 3: sample 1 when sample 4 begins", 3, {1}},
        {"a window of 0 holds every sample until the end", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> completed;
        PacketCombiner combiner([&](const CombinedFrames& frames) { completed.push_back(frames.sample.sampleId); },
                                c.window);
        TorvaPacket otherStream = Frame(4, 0, 2, {0x40});
        otherStream.applicationTag = 9;
        AddTo(combiner, Frame(1, 0, 2, {0x10}));
        AddTo(combiner, Frame(2, 0, 2, {0x20}));
        AddTo(combiner, Frame(3, 1, 2, {0x31}));
        AddTo(combiner, otherStream);
        // Must come before sample 4 of this stream begins: with a window of 2, that start would
        // give up sample 2 while it still lacked this frame.
        AddTo(combiner, Frame(2, 1, 2, {0x21}));
        AddTo(combiner, Frame(4, 0, 2, {0x40}));
        AddTo(combiner, Frame(4, 1, 2, {0x41}));
        AddTo(combiner, Frame(5, 0, 1, {0x50}));
        // Read before Finish, which adds the samples still held. The other stream's sample 4 is
        // not listed yet, since no later sample begins in its own stream.
        EXPECT_EQ(SampleIds(combiner.Stats().incompleteSamples), c.givenUpBeforeFinish);
        EXPECT_EQ(completed, (std::vector<std::uint32_t>{2, 4, 5}));

        combiner.Finish();
        const SampleStats& stats = combiner.Stats();
        // The totals are the same for all three windows: the window decides when a sample is given
        // up, and here not whether it completes.
        EXPECT_EQ(stats.completed, 3u);
        EXPECT_EQ(stats.incomplete, 3u);  // 1, 3 and the other stream's 4
        ASSERT_EQ(stats.incompleteSamples.size(), 3u);
        // Looked up by its tag, so the test does not depend on the order in which the samples were
        // given up.
        const auto other = std::find_if(stats.incompleteSamples.begin(), stats.incompleteSamples.end(),
                                        [](const SampleReport& report) { return report.sample.applicationTag == 9; });
        ASSERT_NE(other, stats.incompleteSamples.end());
        EXPECT_EQ(other->framesReceived, 1u);
        EXPECT_EQ(other->frameCount, 2u);
    }
}

TEST(PacketCombinerStats, OnlyTheFirstIncompleteSamplesAreListedUnlessEveryOneIsAskedFor) {
    for (const bool listEverySample : {false, true}) {
        SCOPED_TRACE(listEverySample);
        PacketCombiner held([](const CombinedFrames&) {});
        held.ListEverySample(listEverySample);
        for (std::uint32_t sampleId = 0; sampleId < 8; ++sampleId) {
            // One frame of two, so none of the eight samples can complete. The total must be 8 in
            // both runs, while the list is cut at samplesListed unless every sample was asked for.
            AddTo(held, Frame(sampleId, 0, 2));
        }
        held.Finish();
        EXPECT_EQ(held.Stats().incomplete, 8u);
        EXPECT_EQ(held.Stats().incompleteSamples.size(), listEverySample ? 8u : SampleStats::samplesListed);
    }
}

TEST_F(PacketCombinerTest, TheLargestFrameCountJoinsEveryFrameIdUpTo65535) {
    // Ids run downwards from 65535 to 1, which makes exactly 65,535 frames without an id 0. Id
    // 65535 equals the frame count and must still be joined, so the upper bound is inclusive.
    for (std::uint32_t frameId = 65535; frameId >= 1; --frameId) {
        Add(Frame(1, static_cast<std::uint16_t>(frameId), 65535,
                  {static_cast<unsigned char>(frameId >> 8), static_cast<unsigned char>(frameId)}));
    }
    ASSERT_EQ(combined.size(), 1u);
    const Bytes& data = combined[0].data;
    ASSERT_EQ(data.size(), 2u * 65535);
    // Each payload holds its own frame id, high byte first, so id 1 at the front and id 65535 at
    // the back show that the reversed arrival was put in order.
    EXPECT_EQ((Bytes{data[0], data[1]}), (Bytes{0x00, 0x01}));
    EXPECT_EQ((Bytes{data[data.size() - 2], data.back()}), (Bytes{0xFF, 0xFF}));
}

}  // namespace
