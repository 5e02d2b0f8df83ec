/*
 * Tests that a signal raised in the process becomes the exit event of a state chart driven by the
 * same io_context, and that bad arguments are refused.
 */
#include "kiln/signal.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kiln {
namespace {

TEST(SignalTest, AnAddedSignalPostsTheExitEvent) {
    boost::asio::io_context ioContext;
    chartkit::Context context;
    chartkit::EventQueue queue;
    SMAdapter adapter(ioContext, &context, queue);
    std::list<chartkit::Action*> actions;
    std::list<chartkit::Activity*> activities;
    adapter.LoadFromString(R"(<scxml xmlns="http://www.w3.org/2005/07/scxml">
        <state id="Running"><transition event="quit" target="Stopped"/></state><final id="Stopped"/></scxml>)",
                           "signal.scxml", &actions, &activities, {});
    Signal signal(ioContext, adapter, std::make_unique<AnyEvent>("quit"));
    // Has to precede the raise, because the default action of SIGHUP would end the test process.
    signal.Add(SIGHUP);
    signal.Install();
    EXPECT_THROW(signal.Install(), std::logic_error);
    adapter.Start();
    // Nothing runs the loop yet, so the signal stays pending until run(), where it becomes "quit"
    // and takes the chart from Running to Stopped.
    std::raise(SIGHUP);
    ioContext.run();  // returns once the chart is in its final state
    EXPECT_EQ(adapter.GetStatus(), "Stopped");
}

TEST(SignalTest, RefusesANullExitEventAndAnInvalidSignal) {
    boost::asio::io_context ioContext;
    chartkit::Context context;
    chartkit::EventQueue queue;
    SMAdapter adapter(ioContext, &context, queue);
    EXPECT_THROW(Signal(ioContext, adapter, nullptr), std::invalid_argument);
    Signal signal(ioContext, adapter, std::make_unique<AnyEvent>("quit"));
    EXPECT_THROW(signal.Add(-1), boost::system::system_error);
}

}  // namespace
}  // namespace kiln
