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
    affine::NumaPolicies pinned;
    pinned.cpuAffinity = std::vector<int>{0};
    affine::NumaPolicies onNode;
    onNode.memoryNode = 0;
    affine::NumaPolicies prioritised;
    prioritised.schedulingPriority = 1;
    const Case cases[] = {
        {"sixteen-chars-xx", {}, std::errc::result_out_of_range},
        {"pinned", pinned, std::errc::not_supported},
        {"onNode", onNode, std::errc::not_supported},
        {"prioritised", prioritised, std::errc::not_supported},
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
        EXPECT_FALSE(ran) << c.name;
    }
}

}  // namespace
