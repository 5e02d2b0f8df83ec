// Event throughput of the state machine engine against a bare Boost.Asio loop, with the heap
// allocations per event of each, and the time to load a large chart. Prints one figure per line, the
// ratio and the goal it is held against.
#include <zorix/componentFramework/events.hpp>
#include <zorix/componentFramework/stateMachineEngine.hpp>
#include <zorix/logging/logging.hpp>

#include "allocationCount.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chartkit/replaceRules.hpp>
#include <fmt/format.h>
#include <kiln/callbacks.hpp>
#include <kiln/smAdapter.hpp>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zorix::componentFramework::StateMachineEngine;

constexpr int repetitions = 7;
// The engine's cost per event, at most this many times a bare io_context's per handler.
constexpr double ratioGoal = 1.5;

// The time of one run, and its heap allocations per event (or handler).
struct Measurement {
    double seconds;
    double allocationsPerEvent;
};

// Two states toggled by two events, one action per transition; events.Exit ends the chart.
const std::string toggleChart = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:a="urn:bench" version="1.0">
    <state id="Off"><transition event="events.MeasureDone" target="On"><a:Count name="Count"/></transition></state>
    <state id="On"><transition event="events.UpdateDone" target="Off"><a:Count name="Count"/></transition></state>
    <transition event="events.Exit" target="End"/>
    <final id="End"/>
</scxml>)";

std::string ChartOfStates(int count) {
    std::string chart = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:a="urn:bench" version="1.0">)";
    for (int i = 0; i < count; ++i) {
        // Groups of ten states in a compound parent, each state with an entry action and a
        // transition to the next one.
        if (i % 10 == 0) {
            chart += fmt::format(R"(<state id="group{}">)", i / 10);
        }
        chart += fmt::format(R"(<state id="s{}"><onentry><a:Count name="Count"/></onentry>)"
                             R"(<transition event="next" target="s{}"/></state>)",
                             i, (i + 1) % count);
        if (i % 10 == 9 || i == count - 1) {
            chart += "</state>";
        }
    }
    return chart + "</scxml>";
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Posts `events` toggling events and the exit event, then runs Work() until the chart ends. The events
// are made by the poster as a component makes them, so their allocation counts.
Measurement MeasureEngine(int events) {
    StateMachineEngine engine;
    std::int64_t actions = 0;
    std::size_t statusChanges = 0;
    engine.RegisterModel(toggleChart, "toggle.scxml");
    engine.RegisterAction("Count", [&actions](chartkit::Context*) { ++actions; });
    engine.RegisterStateChangeHandler([&statusChanges](const std::string&) { ++statusChanges; });
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    const long allocationsBefore = zorix::bench::Allocations();
    auto start = Clock::now();
    for (int i = 0; i < events; i += 2) {
        engine.PostEvent(std::make_shared<events::MeasureDone>());
        engine.PostEvent(std::make_shared<events::UpdateDone>());
    }
    engine.PostEvent(std::make_shared<events::Exit>(events::Exit::Request()));
    engine.Work();
    auto elapsed = Clock::now() - start;
    const long allocations = zorix::bench::Allocations() - allocationsBefore;
    if (actions != events) {
        fmt::print(stderr, "error: {} actions ran for {} events\n", actions, events);
        std::exit(1);
    }
    return {Seconds(elapsed), static_cast<double>(allocations) / events};
}

Measurement MeasureBareLoop(int handlers) {
    boost::asio::io_context ioContext;
    std::int64_t ran = 0;
    const long allocationsBefore = zorix::bench::Allocations();
    auto start = Clock::now();
    for (int i = 0; i < handlers; ++i) {
        boost::asio::post(ioContext, [&ran] { ++ran; });
    }
    ioContext.run();
    auto elapsed = Clock::now() - start;
    const long allocations = zorix::bench::Allocations() - allocationsBefore;
    if (ran != handlers) {
        std::exit(1);
    }
    return {Seconds(elapsed), static_cast<double>(allocations) / handlers};
}

double LoadSeconds(const std::string& chart) {
    boost::asio::io_context ioContext;
    chartkit::Context context;
    chartkit::EventQueue queue;
    kiln::SMAdapter adapter(ioContext, &context, queue);
    zorix::componentFramework::StateMachineEngine::ActionMethod count = [](chartkit::Context*) {};
    kiln::ActionCallback action("Count", count);
    std::list<chartkit::Action*> actions{&action};
    std::list<chartkit::Activity*> activities;
    auto start = Clock::now();
    adapter.LoadFromString(chart, "large.scxml", &actions, &activities, chartkit::ReplaceRules());
    return Seconds(Clock::now() - start);
}

double SecondsOf(double seconds) { return seconds; }
double SecondsOf(const Measurement& measurement) { return measurement.seconds; }

template <typename T>
T Fastest(const std::vector<T>& runs) {
    return *std::min_element(runs.begin(), runs.end(),
                             [](const T& a, const T& b) { return SecondsOf(a) < SecondsOf(b); });
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    zorix::componentFramework::GetLogger("zorix").setLogLevel(log4cplus::INFO_LOG_LEVEL);

    // Taken in turns, so that a change in the machine's load weighs on both alike; each ratio is that of
    // one pair.
    std::vector<Measurement> engine;
    std::vector<Measurement> bare;
    std::vector<double> ratios;
    for (int i = 0; i < repetitions; ++i) {
        engine.push_back(MeasureEngine(events));
        bare.push_back(MeasureBareLoop(events));
        ratios.push_back(engine.back().seconds / bare.back().seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    const Measurement fastestEngine = Fastest(engine);
    const Measurement fastestBare = Fastest(bare);
    const std::string largeChart = ChartOfStates(1000);
    const double load = Fastest(std::vector{LoadSeconds(largeChart), LoadSeconds(largeChart), LoadSeconds(largeChart)});

    fmt::print("engine, toggle chart with one action per transition: {:.0f} events/s ({:.0f} ns/event, fastest of {})\n",
               events / fastestEngine.seconds, fastestEngine.seconds * 1e9 / events, repetitions);
    fmt::print("bare io_context post and run:                        {:.0f} handlers/s ({:.0f} ns/handler)\n",
               events / fastestBare.seconds, fastestBare.seconds * 1e9 / events);
    fmt::print("ratio engine / bare loop per event, in turns:        median {:.2f}, {:.2f} to {:.2f} (goal <= {})\n",
               ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratioGoal);
    fmt::print("heap allocations per event, engine / bare loop:      {:.2f} / {:.2f}\n",
               fastestEngine.allocationsPerEvent, fastestBare.allocationsPerEvent);
    fmt::print("load of a chart of 1000 states:                      {:.2f} ms\n", load * 1e3);
    return 0;
}
