/*
 * Drives a small two-state chart through the adapter and checks how posted events turn into
 * transitions, actions, notifications and rejections. Tests start the adapter, post events and
 * then run ioContext, which is where the events are processed. The fixture's action, activity and
 * listener record what happened, and the tests compare these records afterwards. An "exit" event
 * leads to the final state, which lets run() return.
 */
#include "kiln/smAdapter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "kiln/callbacks.hpp"

namespace kiln {
namespace {

// Adds a number to the id that the chart matches, so that an action can show which event triggered
// it.
struct Toggle : AnyEvent {
    explicit Toggle(int number) : AnyEvent("toggle"), number(number) {}
    int number;
};

// Both toggle transitions run the action "count", and the activity "light" lasts as long as On is
// active. The exit transition belongs to the root, so it applies in Off and in On.
const char* const chart = R"(
<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:x="urn:test" version="1.0">
  <state id="Off"><transition event="toggle" target="On"><x:a name="count"/></transition></state>
  <state id="On"><invoke id="light"/><transition event="toggle" target="Off"><x:a name="count"/></transition></state>
  <transition event="exit" target="Done"/>
  <final id="Done"/>
</scxml>)";

class RecordingListener : public chartkit::EventListener {
public:
    RecordingListener(SMAdapter& adapter) : adapter_(adapter) {}
    void notifyEvent(chartkit::Event*) override { statuses.push_back(adapter_.GetStatus()); }
    std::vector<std::string> statuses;

private:
    SMAdapter& adapter_;
};

class Light : public chartkit::Activity {
public:
    Light() : Activity("light") {}
    void start(chartkit::Context*) override { ++starts; }
    void stop(chartkit::Context*) override { ++stops; }
    int starts = 0;
    int stops = 0;
};

class SMAdapterTest : public ::testing::Test {
protected:
    // The lists are filled before loading because the chart refers to their entries by name. The
    // listener is added before a test calls Start(), so it also sees the initial state.
    SMAdapterTest() {
        actions.push_back(&count);
        activities.push_back(&light);
        adapter.SetStatusRepresentation(true);
        adapter.LoadFromString(chart, "toggle.scxml", &actions, &activities, {});
        adapter.AddEventListener(&listener);
    }

    boost::asio::io_context ioContext;
    chartkit::Context context;
    chartkit::EventQueue queue;
    // Built from the three members above, as listener is from adapter, so the declaration order
    // matters.
    SMAdapter adapter{ioContext, &context, queue};
    RecordingListener listener{adapter};
    std::vector<int> counted;
    ActionCallback count{"count", [this](chartkit::Context* c) {
                             // The result is null when the current event is not a Toggle; -1
                             // records that case.
                             const Toggle* toggle = GetLastEvent<Toggle>(c);
                             counted.push_back(toggle ? toggle->number : -1);
                         }};
    Light light;
    std::list<chartkit::Action*> actions;
    std::list<chartkit::Activity*> activities;
};

TEST_F(SMAdapterTest, ProcessesEventsPostedFromAnotherThreadInOrderAndStopsAtTheFinalState) {
    auto keepRunning = boost::asio::make_work_guard(ioContext);  // until the poster has posted
    adapter.Start();
    std::thread poster([this] {
        for (int i = 0; i < 100; ++i) {
            adapter.PostEvent(std::make_shared<Toggle>(i));
        }
        adapter.PostEvent(std::make_shared<AnyEvent>("exit"));
    });
    // The work guard is still held, so running out of work cannot end this call; reaching Done has
    // to stop the context.
    ioContext.run();  // returns when the chart reaches Done
    poster.join();
    ASSERT_EQ(counted.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(counted[i], i);
    }
    // One notification for the initial Off, one for each toggle and one for Done: 1 + 100 + 1 =
    // 102.
    ASSERT_EQ(listener.statuses.size(), 102u);
    EXPECT_EQ(listener.statuses[0], "Off");
    EXPECT_EQ(listener.statuses[1], "On");
    EXPECT_EQ(listener.statuses.back(), "Done");
    // Toggles 0, 2, ... 98 enter On and 1, 3, ... 99 leave it, which makes 50 starts and 50 stops.
    EXPECT_EQ(light.starts, 50);
    EXPECT_EQ(light.stops, 50);
}

TEST_F(SMAdapterTest, ActionsSeeNoEventOfAnotherType) {
    adapter.Start();
    adapter.PostEvent(std::make_shared<AnyEvent>("toggle"));
    adapter.PostEvent(std::make_shared<AnyEvent>("exit"));
    ioContext.run();
    EXPECT_EQ(counted, std::vector<int>{-1});
}

TEST_F(SMAdapterTest, RejectsEventsThatEnableNoTransitionWithTheStatus) {
    std::vector<std::string> rejected;
    adapter.RegisterRejectHandler("unknown", [&rejected](const AnyEvent& event, const std::string& status) {
        rejected.push_back(std::string(event.GetId()) + " in " + status);
    });
    adapter.Start();
    adapter.PostEvent(std::make_shared<AnyEvent>("unknown"));
    // Enables no transition either, but has no handler under its id, so nothing is recorded for
    // it.
    adapter.PostEvent(std::make_shared<AnyEvent>("other"));
    adapter.PostEvent(std::make_shared<AnyEvent>("exit"));
    ioContext.run();
    EXPECT_EQ(rejected, std::vector<std::string>{"unknown in Off"});
}

TEST_F(SMAdapterTest, AFailingHandlerLeavesTheLoopAndTheRemainingEventsAreStillProcessed) {
    adapter.RegisterRejectHandler("bad", [](const AnyEvent&, const std::string&) {
        throw std::runtime_error("handler failed");
    });
    adapter.Start();
    adapter.PostEvent(std::make_shared<AnyEvent>("bad"));
    adapter.PostEvent(std::make_shared<Toggle>(1));
    adapter.PostEvent(std::make_shared<AnyEvent>("exit"));
    EXPECT_THROW(ioContext.run(), std::runtime_error);
    // An exception leaving run() does not stop the io_context, so a second call needs no restart()
    // and goes on with the toggle.
    ioContext.run();
    EXPECT_EQ(counted, std::vector<int>{1});
    EXPECT_EQ(adapter.GetStatus(), "Done");
}

TEST_F(SMAdapterTest, StopExitsTheActiveStatesSoActivitiesStop) {
    adapter.Start();
    adapter.PostEvent(std::make_shared<Toggle>(1));
    // No exit event was posted, so poll() is used: it handles what is ready and returns without
    // waiting for more.
    ioContext.poll();
    EXPECT_EQ(adapter.GetStatus(), "On");
    adapter.Stop();
    EXPECT_EQ(light.stops, 1);
    EXPECT_EQ(adapter.GetStatus(), "");
}

}  // namespace
}  // namespace kiln
