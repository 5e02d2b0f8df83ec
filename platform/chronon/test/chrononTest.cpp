/*
 * Checks the 8-byte wire form of a TAI time point against known bytes and by round trip, and the
 * clock itself against the wall clock plus an offset found separately.
 */
#include <chronon/chronon.hpp>

#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <sstream>

namespace {

using TimePoint = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;
using BigEndian = chronon::detail::TransportTimepoint<chronon::Order::big>;
using LittleEndian = chronon::detail::TransportTimepoint<chronon::Order::little>;

TEST(TransportTimepoint, DecodesBigEndianSignedNanoseconds) {
    struct Case {
        std::array<unsigned char, 8> wire;
        std::int64_t nanoseconds;
    };
    // All ones must give -1 and a lone leading 0x80 INT64_MIN, so the count is read as two's
    // complement; 0x0102 shows that the last byte is the lowest.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 0, 0, 0x01, 0x02}, 0x0102},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
    };
    for (const auto& c : cases) {
        BigEndian transport;
        // Fills the object as a packet would, without the constructor that converts.
        std::memcpy(&transport, c.wire.data(), 8);
        EXPECT_EQ(TimePoint(transport).time_since_epoch().count(), c.nanoseconds);
    }
}

TEST(TransportTimepoint, RoundTripsInBothOrders) {
    const TimePoint t{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
    EXPECT_EQ(TimePoint(BigEndian(t)), t);
    EXPECT_EQ(TimePoint(LittleEndian(t)), t);
    // A round trip would also pass if both orders wrote the same bytes; this ties the lowest byte
    // to opposite ends.
    EXPECT_EQ(BigEndian(t).bytes[7], LittleEndian(t).bytes[0]);
}

std::chrono::nanoseconds Read(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The wall clock plus TAI - UTC, the kernel's or, where no time service set it, the leap-second list's: a
// clock that read the wall clock alone would fall outside the bracket.
TEST(Chronon, NowIsTheWallClockPlusTaiMinusUtc) {
    std::ostringstream warnings;
    const std::chrono::seconds kernelOffset(chronon::TaiOffsetSources::KernelTaiOffset());
    // One of the two terms is 0: the correction vanishes when the kernel has an offset, so nothing
    // is added twice.
    const auto taiOffset =
        kernelOffset + chronon::TaiCorrection({}, std::chrono::system_clock::now(), warnings);
    ASSERT_NE(taiOffset, std::chrono::seconds(0)) << "neither the kernel nor tzdata knows TAI - UTC";

    const auto before = Read(CLOCK_REALTIME) + taiOffset;
    const auto now = chronon::Chronon::now().time_since_epoch();
    const auto after = Read(CLOCK_REALTIME) + taiOffset;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
