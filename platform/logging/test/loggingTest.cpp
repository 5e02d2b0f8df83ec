/*
 * Tests that a name yields one logger object across threads, and that an unconfigured process logs
 * to standard error.
 */
#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace {

using zorix::componentFramework::GetLogger;

TEST(GetLogger, GivesTheSameLoggerForTheSameNameOnEveryThread) {
    std::array<log4cplus::Logger*, 4> seen{};
    {
        // The threads join when this block ends, so seen is complete before it is read.
        std::array<std::jthread, 4> threads;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            // Capturing i by value gives each thread its own element to write, so no lock is
            // needed.
            threads[i] = std::jthread([&seen, i] { seen[i] = &GetLogger("zorix.test"); });
        }
    }
    for (auto* logger : seen) {
        EXPECT_EQ(logger, &GetLogger("zorix.test"));
    }
    EXPECT_NE(&GetLogger("zorix.test"), &GetLogger("zorix.other"));
    EXPECT_EQ(GetLogger("zorix.test").getName(), "zorix.test");
}

TEST(GetLogger, WritesToStandardErrorWithTimeAndLevelWhenNotConfigured) {
    testing::internal::CaptureStderr();
    LOG4CPLUS_ERROR(GetLogger("zorix"), "disk is full");
    const std::string written = testing::internal::GetCapturedStderr();
    // ERROR fills the layout's five-character level field, so a single space follows it.
    EXPECT_THAT(written, testing::MatchesRegex(
                             "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} ERROR zorix - disk is full\n"));
}

}  // namespace
