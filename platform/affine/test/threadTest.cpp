/*
 * Checks MakeThread on real threads, and both text parsers. Tasks write what they observe into
 * locals of the test, which are read after the thread was joined, so no lock is needed. Refusals
 * run through a table that expects an error code, the thread's name in the message and a task that
 * did not run. The placement test depends on the rights of the process and skips itself when
 * real-time priority is refused.
 */
#include "affine/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

std::string RunAndReadName(std::string_view name, const affine::NumaPolicies& policies = {}) {
    std::string seenName;
    std::packaged_task<void()> task([&seenName] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seenName = buffer;
    });
    auto result = task.get_future();
    std::thread thread = affine::MakeThread(name, policies, std::move(task));
    thread.join();
    // join() has already waited; get() rethrows an exception that the packaged task stored.
    result.get();
    return seenName;
}

TEST(MakeThreadTest, NamesTheThreadAndRunsTheTask) {
    EXPECT_EQ(RunAndReadName("abc"), "abc");
    EXPECT_EQ(RunAndReadName("fifteen-chars-x"), "fifteen-chars-x");
}

TEST(MakeThreadTest, RefusesWhatItCannotApplyWithoutRunningTheTask) {
    struct Case {
        std::string name;
        affine::NumaPolicies policies;
        std::errc expected;
    };
    affine::NumaPolicies offline;
    // The highest index a set can hold: it passes the range check in PinTo, and the kernel refuses
    // it when the machine has no such CPU.
    offline.cpuAffinity = std::vector<int>{CPU_SETSIZE - 1};
    affine::NumaPolicies onNode;
    onNode.memoryNode = 0;
    affine::NumaPolicies beyondRange;
    // Apply does no range check of its own, so this error comes from pthread_setschedparam.
    beyondRange.schedulingPriority = 100;
    const Case cases[] = {
        {"sixteen-chars-xx", {}, std::errc::result_out_of_range},
        {"offline", offline, std::errc::invalid_argument},
        {"onNode", onNode, std::errc::not_supported},
        {"beyondRange", beyondRange, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        bool ran = false;
        std::packaged_task<void()> task([&ran] { ran = true; });
        try {
            affine::MakeThread(c.name, c.policies, std::move(task)).join();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.expected)) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
        // MakeThread joins a refused thread before it throws, so nothing can still be writing to
        // ran.
        EXPECT_FALSE(ran) << c.name;
    }
}

TEST(MakeThreadTest, PinsTheThreadAndGivesItARealTimePriorityWhenAllowed) {
    affine::NumaPolicies policies;
    policies.cpuAffinity = std::vector<int>{0};
    policies.schedulingPriority = 1;
    cpu_set_t cpus;
    int policy = -1;
    std::packaged_task<void()> task([&] {
        pthread_getaffinity_np(pthread_self(), sizeof cpus, &cpus);
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &policy, &parameters);
    });
    try {
        affine::MakeThread("placed", policies, std::move(task)).join();
    } catch (const std::system_error& error) {
        // Without CAP_SYS_NICE or an RLIMIT_RTPRIO the priority is refused, saying what would allow it.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::operation_not_permitted));
        EXPECT_NE(std::string(error.what()).find("CAP_SYS_NICE"), std::string::npos) << error.what();
        GTEST_SKIP() << "real-time priorities are not allowed here: " << error.what();
    }
    // Reached only after the task ran, since GTEST_SKIP returns from the test; cpus is
    // uninitialised until then.
    EXPECT_EQ(CPU_COUNT(&cpus), 1);
    EXPECT_TRUE(CPU_ISSET(0, &cpus));
    EXPECT_EQ(policy, SCHED_FIFO);
}

TEST(ParseCpuList, ReadsListsAndRangesAndRefusesAnythingElse) {
    EXPECT_EQ(affine::ParseCpuList("0,2-3"), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(affine::ParseCpuList("1"), std::vector<int>{1});
    // "-1" fails on the empty text before its dash, "0x1" because parsing stops at the x, and
    // "99999" by exceeding CPU_SETSIZE.
    for (const char* text : {"", "a", "3-1", "1,", "-1", "1-", "0x1", "99999"}) {
        EXPECT_THROW(affine::ParseCpuList(text), std::invalid_argument) << text;
    }
}

TEST(ParsePriority, ReadsAWholeNumberFrom1To99AndRefusesAnythingElse) {
    const std::pair<const char*, int> priorities[] = {{"1", 1}, {"50", 50}, {"99", 99}, {"007", 7}};
    for (const auto& [text, expected] : priorities) {
        EXPECT_EQ(affine::ParsePriority(text), expected) << text;
    }
    // The last text overflows int, which from_chars reports as an error.
    for (const char* text : {"", "0", "100", "-1", "+5", " 5", "5 ", "5x", "1.5", "99999999999"}) {
        try {
            affine::ParsePriority(text);
            ADD_FAILURE() << "'" << text << "' accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "'" + std::string(text) + "' is no real-time priority from 1 to 99");
        }
    }
}

}  // namespace
