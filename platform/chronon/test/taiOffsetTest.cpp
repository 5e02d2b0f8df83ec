/*
 * Checks how a leap-second list and a kernel offset turn into a TAI correction. The fixture writes
 * a small list to a temporary file for each test and removes it afterwards; the tests read it
 * directly through ReadLeapSecondList or hand its path to TaiCorrection together with a fake
 * kernel offset. The times are fixed, so results do not depend on the day of the run.
 */
#include <chronon/taiOffset.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using std::chrono::seconds;
using Utc = std::chrono::system_clock::time_point;

// Days before the last leap second, after it, and after the list expired.
constexpr std::int64_t ntpToUnix = 2'208'988'800;
const Utc mid2016{seconds(1'451'606'400 + 86'400 * 100)};
const Utc mid2020{seconds(1'593'561'600)};
const Utc year2031{seconds(1'924'992'000)};

// Times count seconds from 1900, so subtracting ntpToUnix gives Unix time: 3692217600 - 2208988800
// = 1483228800, which is 1 Jan 2017.
const char* const list =
    "#\tFile expires on:  28 June 2026\n"
    "#$\t 3676924800\n"
    "2272060800\t10\t# 1 Jan 1972\n"
    "3644697600\t36\t# 1 Jul 2015\n"
    "3692217600\t37\t# 1 Jan 2017\n"
    "\n"
    "#@\t3991593600\n"
    "#h\t16edd0f0 3666784f 37db6bdd e74ced87 59af48f1\n";

class LeapSecondList : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running in parallel from overwriting or removing
        // each other's list.
        path = testing::TempDir() + "leap-seconds." + std::to_string(::getpid()) + ".list";
        // The temporary stream is closed at the end of this statement, so the list is complete
        // before a test reads it.
        std::ofstream(path) << list;
    }
    void TearDown() override { std::remove(path.c_str()); }

    chronon::TaiOffsetSources Sources(long kernelOffset) const {
        return {.kernelOffset = [kernelOffset] { return kernelOffset; }, .leapSecondsList = path};
    }

    std::string path;
};

TEST_F(LeapSecondList, GivesTheOffsetInForceAndTheExpiry) {
    EXPECT_EQ(chronon::ReadLeapSecondList(path, mid2016)->offset, seconds(36));
    const auto now = chronon::ReadLeapSecondList(path, mid2020);
    EXPECT_EQ(now->offset, seconds(37));
    EXPECT_EQ(now->expires, Utc(seconds(3'991'593'600 - ntpToUnix)));
    // The Unix epoch lies before the first entry (1972), so no offset is in force and the result
    // is empty.
    EXPECT_FALSE(chronon::ReadLeapSecondList(path, Utc(seconds(0))));
    EXPECT_FALSE(chronon::ReadLeapSecondList(path + ".missing", mid2020));
}

TEST_F(LeapSecondList, CorrectsClockTaiOnlyWhenTheKernelOffsetIsNotSet) {
    struct Case {
        const char* what;
        long kernelOffset;
        Utc utc;
        bool missingList;
        seconds correction;
        std::string warning;  // a part of it; empty: no warning at all
    };
    const Case cases[] = {
        {"kernel offset set", 37, mid2020, false, seconds(0), ""},
        {"kernel offset set, no list", 37, mid2020, true, seconds(0), ""},
        {"kernel offset not set", 0, mid2020, false, seconds(37), "add the 37 s of"},
        {"before the last leap second", 0, mid2016, false, seconds(36), "add the 36 s of"},
        {"list expired", 0, year2031, false, seconds(37), "expired on 2026-06-28"},
        {"no list", 0, mid2020, true, seconds(0), "TAI times are UTC times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chronon::TaiOffsetSources sources = Sources(c.kernelOffset);
        if (c.missingList) {
            sources.leapSecondsList += ".missing";
        }
        std::ostringstream warnings;
        EXPECT_EQ(chronon::TaiCorrection(sources, c.utc, warnings), c.correction);
        if (c.warning.empty()) {
            EXPECT_EQ(warnings.str(), "");
        } else {
            EXPECT_NE(warnings.str().find(c.warning), std::string::npos) << warnings.str();
            // Only the expired list may be called expired; in that case the last offset, 37 s, is
            // still expected as the correction.
            EXPECT_EQ(warnings.str().find("expired") != std::string::npos, c.warning.starts_with("expired"));
        }
    }
}

}  // namespace
