/*
 * Pins down the queue's contract: Push returns true just for the first entry after a drain, and
 * entries come out in arrival order, none lost when two threads push at once.
 */
#include "chartkit/eventQueue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace chartkit {
namespace {

TEST(EventQueueTest, AsksForOneDrainPerIdlePeriodAndKeepsArrivalOrder) {
    EventQueue queue;
    const char* names[] = {"a", "b", "c"};
    EXPECT_TRUE(queue.Push(std::make_shared<Event>(names[0])));
    EXPECT_FALSE(queue.Push(std::make_shared<Event>(names[1])));
    std::vector<EventQueue::Entry> batch;
    queue.TakeAll(batch);
    EXPECT_TRUE(queue.Push(std::make_shared<Event>(names[2])));
    // The batch still holds "a" and "b", so the expected size of 3 requires TakeAll to append.
    queue.TakeAll(batch);
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_STREQ(batch[i]->GetId(), names[i]);
    }
}

TEST(EventQueueTest, LosesNothingUnderConcurrentPushes) {
    EventQueue queue;
    constexpr int perThread = 10000;
    auto pushMany = [&queue] {
        for (int i = 0; i < perThread; ++i) {
            queue.Push(std::make_shared<Event>("e"));
        }
    };
    std::thread first(pushMany);
    std::thread second(pushMany);
    std::vector<EventQueue::Entry> batch;
    std::vector<EventQueue::Entry> all;
    // Drains while both producers run; a lost event would leave this loop spinning instead of
    // failing an expectation.
    while (all.size() < 2 * perThread) {
        queue.TakeAll(batch);
        all.insert(all.end(), batch.begin(), batch.end());
        batch.clear();
    }
    first.join();
    second.join();
    // With both producers joined, anything still queued would be a surplus entry.
    queue.TakeAll(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(all.size(), 2u * perThread);
}

}  // namespace
}  // namespace chartkit
