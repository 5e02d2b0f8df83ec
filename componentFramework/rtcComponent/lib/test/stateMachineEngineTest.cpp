/*
 * Tests the engine that runs an SCXML chart with registered actions, guards, activities and
 * handlers, mostly by posting events and comparing the statuses it reports and the records it
 * logs. The fixture runs Work() on a second thread, so its tests synchronise through one mutex and
 * one condition variable before they look at a result. The StateMachineEngineTest cases mostly
 * need no such waiting: they queue their events first and call Work() on the test's thread, where
 * the exit event or an earlier Stop() ends it. In both styles the model, callbacks and exit event
 * are registered before Work(), which loads the model and refuses to run without an exit event.
 * The last test checks the text replacement helper by itself.
 */
#include <zorix/componentFramework/stateMachineEngine.hpp>

#include <zorix/componentFramework/events.hpp>
#include <zorix/componentFramework/exceptions.hpp>

#include <chartkit/loadError.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <zorix/testSupport/logCapture.hpp>

namespace zorix::componentFramework {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;
using testSupport::LogCapture;

// The names in this chart are the link to the fixture's constructor: Reply, Fail, IsAllowed and
// Measure must match the registered names. The transition on events.Exit stands outside the
// states, so it applies in whichever state the chart is. Run has no action, which the test of
// unanswered commands depends on.
const std::string lifeCycle = R"(<?xml version="1.0" encoding="us-ascii"?>
<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:customActionDomain="urn:zorix:actions" version="1.0" name="LifeCycle">
    <state id="Off">
        <transition event="events.Init" cond="IsAllowed" target="Ready">
            <customActionDomain:Reply name="Reply"/>
        </transition>
    </state>
    <state id="Ready">
        <transition event="events.Run" target="Running"/>
        <transition event="events.Close" target="Off">
            <customActionDomain:Fail name="Fail"/>
        </transition>
    </state>
    <state id="Running">
        <invoke id="Measure"/>
        <transition event="events.MeasureDone" target="Ready"/>
        <transition event="events.MeasureError" target="Failed"/>
    </state>
    <state id="Failed">
        <transition event="events.Reset" target="Off"/>
    </state>
    <transition event="events.Exit" target="Exited"/>
    <final id="Exited"/>
</scxml>
)";

// Runs an engine on a thread of its own and follows the statuses it reports.
class EngineTest : public ::testing::Test {
protected:
    // Upper bound for a wait, so that an engine that hangs makes a test fail instead of blocking
    // it. A wait that succeeds returns at once, so the length costs nothing in a passing run.
    static constexpr auto patience = std::chrono::seconds(30);

    EngineTest() {
        engine.RegisterModel(lifeCycle, "lifeCycle.scxml");
        // The only transition naming this action is the one on events.Init, so the last event can
        // be fetched as that type.
        engine.RegisterAction("Reply", [](chartkit::Context* context) {
            kiln::GetLastEvent<events::Init>(context)->GetRequest().SetReplyValue(STD_OK_REPLY);
        });
        engine.RegisterAction("Fail", [](chartkit::Context*) { throw std::runtime_error("hardware gone"); });
        engine.RegisterGuard("IsAllowed", [this](chartkit::Context*) {
            if (guardThrows) {
                throw std::runtime_error("no permission data");
            }
            return true;
        });
        // The activity stands for a long measurement: it blocks until a test sets one of the flags
        // or the engine requests a stop. A normal return leads to the second callback and an
        // exception to the third, and each posts an event that moves the chart out of Running.
        engine.RegisterActivity(
            "Measure",
            [this](kiln::StopToken token) {
                std::unique_lock lock(mutex);
                // Waiting with the stop token wakes the activity on a stop request even though
                // neither flag is set. Without it, leaving Running early would leave this thread
                // blocked.
                changed.wait(lock, token.GetStdToken(), [this] { return finishMeasure || failMeasure; });
                sawStop = token.StopRequested();
                if (failMeasure) {
                    throw std::runtime_error("detector saturated");
                }
            },
            [this] { engine.PostEvent(std::make_shared<events::MeasureDone>()); },
            [this](std::exception_ptr error) { engine.PostEvent(std::make_shared<events::MeasureError>(error)); });
        // Runs on the engine's thread while the test waits on its own, hence the lock around the
        // list.
        engine.RegisterStateChangeHandler([this](const std::string& status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
            changed.notify_all();
        });
        engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    }

    // Destroying a joinable std::thread terminates the process, so a test that leaves Work()
    // running is ended here, before the members used by the callbacks go away. After
    // WaitForWorkToReturn() the thread is no longer joinable and this does nothing.
    ~EngineTest() override {
        if (worker.joinable()) {
            engine.Stop();
            worker.join();
        }
    }

    // Returns once the initial state has been reported, so a test starts from a known status.
    // Flags and handlers that influence the first events have to be set before this call.
    void StartWorking() {
        worker = std::thread([this] { engine.Work(); });
        WaitForStatus("Off");
    }

    // Looks only at the latest status: it returns at once if that already matches, and misses a
    // status that was passed through before the check. A test therefore waits for a status in
    // which the chart rests. The assertion leaves only this helper, not the calling test.
    void WaitForStatus(const std::string& status) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return !statuses.empty() && statuses.back() == status; }))
            << "still " << (statuses.empty() ? "nothing" : statuses.back()) << ", waiting for " << status;
    }

    // Joins through std::async because std::thread::join() has no timeout. The caller must already
    // have caused the engine to end, by Stop() or an exit event.
    void WaitForWorkToReturn() {
        auto finished = std::async(std::launch::async, [this] { worker.join(); });
        ASSERT_EQ(finished.wait_for(patience), std::future_status::ready) << "Work() did not return";
    }

    // Keeps no copy of the request, as a command service does not: the event holds the only one.
    template <typename Event>
    std::string Command() {
        // The future is declared outside the block so that it outlives the request. Once the block
        // ends only the posted event holds the request, and an event dropped without an answer can
        // then resolve the reply as a failure.
        boost::future<std::string> reply;
        {
            typename Event::Request request;
            reply = request.GetReplyFuture();
            engine.PostEvent(std::make_shared<Event>(request));
        }
        if (reply.wait_for(boost::chrono::seconds(30)) != boost::future_status::ready) {
            return "no reply";
        }
        // A failed command arrives as an exception in the future. Returning its text lets tests
        // compare successes and failures alike as strings.
        try {
            return reply.get();
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Changes the flag under the mutex so that the activity cannot miss the wake-up between
    // testing its condition and going to sleep.
    void Set(bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }

    StateMachineEngine engine;
    std::thread worker;
    std::mutex mutex;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token. The activity and the test wait here with different conditions, so notifications must
    // go to all waiters; waking a single one could pick the wrong thread.
    std::condition_variable_any changed;
    std::vector<std::string> statuses;
    bool finishMeasure = false;
    bool failMeasure = false;
    bool sawStop = false;
    // The guard reads this without the mutex, so tests set it before StartWorking(), when no other
    // thread exists yet.
    bool guardThrows = false;
};

TEST_F(EngineTest, RunsTheLifeCycleWithItsActionsActivityAndHandlers) {
    LogCapture log(log4cplus::INFO_LOG_LEVEL);
    StartWorking();
    EXPECT_EQ(Command<events::Init>(), "OK");
    WaitForStatus("Ready");

    engine.PostEvent(std::make_shared<events::Run>(events::Run::Request()));
    WaitForStatus("Running");
    Set(finishMeasure);
    WaitForStatus("Ready");  // through onDone posting MeasureDone

    // With the flag still set, the second measurement would finish at once and lead to Ready
    // instead of waiting for the failure. No activity runs in Ready, so nothing reads the flag at
    // this moment.
    finishMeasure = false;
    engine.PostEvent(std::make_shared<events::Run>(events::Run::Request()));
    WaitForStatus("Running");
    Set(failMeasure);
    WaitForStatus("Failed");  // through onError posting MeasureError

    engine.PostEvent(std::make_shared<events::Reset>(events::Reset::Request()));
    WaitForStatus("Off");
    // Compares the whole history, so an extra, missing or repeated report fails the test even
    // though the waits above look only at the latest status.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Off", "Ready", "Running", "Ready", "Running", "Failed", "Off"}));
    EXPECT_THAT(log.Records(), Contains(StartsWith("ERROR Measure: failed\n  detector saturated")));
}

// An answer takes its place in the order of the posted events, so it describes the state those
// events lead to and the test need not wait for a status in between. The expected lists are
// ordered by command name, and each entry gives the source state, its targets and the guard, empty
// if there is none.
TEST_F(EngineTest, AcceptedCommandsAreThoseOfTheStateTheEventsPostedBeforeLeadTo) {
    const auto accepted = [](boost::future<std::string> answer) {
        // An ASSERT_ macro cannot be used here because it returns without a value, and this lambda
        // returns one.
        EXPECT_EQ(answer.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        return DecodeAcceptedCommands(answer.get());
    };
    // The transition outside the states is listed under the chart's own name, LifeCycle, and is
    // accepted in each state checked below.
    const AcceptedCommand exit{"Exit", {{"LifeCycle", {"Exited"}, ""}}};
    // Requested before Work() runs: the future stays open and is answered once the engine has
    // started, with the commands of Off.
    boost::future<std::string> beforeWork = engine.AnswerAcceptedCommands();
    StartWorking();
    EXPECT_EQ(accepted(std::move(beforeWork)),
              (std::vector<AcceptedCommand>{exit, {"Init", {{"Off", {"Ready"}, "IsAllowed"}}}}));

    engine.PostEvent(std::make_shared<events::Init>(events::Init::Request()));
    const AcceptedCommand close{"Close", {{"Ready", {"Off"}, ""}}};
    const AcceptedCommand run{"Run", {{"Ready", {"Running"}, ""}}};
    EXPECT_EQ(accepted(engine.AnswerAcceptedCommands()), (std::vector<AcceptedCommand>{close, exit, run}));
    engine.PostEvent(std::make_shared<events::Run>(events::Run::Request()));
    EXPECT_EQ(accepted(engine.AnswerAcceptedCommands()), std::vector<AcceptedCommand>{exit})
        << "MeasureDone and MeasureError are no commands";
}

// The exception of the action does not undo the transition: Close still leads from Ready to Off.
// The waiting command receives the action's name together with the cause, while the log has them
// as a heading and an indented line.
TEST_F(EngineTest, AThrowingActionIsLoggedItsCommandFailsWithTheCauseAndTheMachineGoesOn) {
    LogCapture log;
    StartWorking();
    Command<events::Init>();
    WaitForStatus("Ready");
    EXPECT_EQ(Command<events::Close>(), "Action 'Fail' failed while handling it: hardware gone");
    WaitForStatus("Off");
    EXPECT_THAT(log.Records(), Contains("ERROR Action 'Fail' failed\n  hardware gone"));
}

// The transition on Run has no action, so the request disappears without a reply. Its sender gets
// a message naming the command, and the chart moves to Running all the same.
TEST_F(EngineTest, ACommandThatNoActionAnswersFailsSayingSoInsteadOfABrokenPromise) {
    StartWorking();
    Command<events::Init>();
    WaitForStatus("Ready");
    EXPECT_EQ(Command<events::Run>(), "the component did not answer 'Run'");
    WaitForStatus("Running");
}

// A guard that throws blocks its transition. Off has no other transition for events.Init, so the
// event is rejected and the handler receives it with the status Off, which gives the reply
// "Rejected in Off".
TEST_F(EngineTest, AThrowingGuardCountsAsFalseAndTheRejectHandlerAnswers) {
    LogCapture log;
    guardThrows = true;
    engine.RegisterRejectHandler("events.Init", [](const kiln::AnyEvent& event, const std::string& status) {
        // The handler gets the event by its base type. The cast to a reference throws if the type
        // is wrong, so the handler must be registered under the name of the event type it casts
        // to.
        dynamic_cast<const events::Init&>(event).GetRequest().SetReplyValue("Rejected in " + status);
    });
    StartWorking();
    EXPECT_EQ(Command<events::Init>(), "Rejected in Off");
    EXPECT_THAT(log.Records(), Contains("ERROR Guard 'IsAllowed' failed\n  no permission data"));
}

TEST_F(EngineTest, AThrowingRejectHandlerIsLogged) {
    LogCapture log;
    guardThrows = true;
    engine.RegisterRejectHandler("events.Init", [](const kiln::AnyEvent& event, const std::string&) {
        dynamic_cast<const events::Init&>(event).GetRequest().SetReplyValue("half done");
        throw std::runtime_error("cannot finish");
    });
    StartWorking();
    EXPECT_EQ(Command<events::Init>(), "half done");
    // The reply is set before the handler throws, so the command can return before the failure is
    // logged. Waiting for Work() to return makes sure the record is there when it is read.
    engine.Stop();
    WaitForWorkToReturn();
    EXPECT_THAT(log.Records(), Contains("ERROR Reject handler for 'events.Init' failed\n  cannot finish"));
}

TEST_F(EngineTest, SigtermPostsTheExitEventAndWorkReturnsWithTheActivityStopped) {
    StartWorking();
    Command<events::Init>();
    engine.PostEvent(std::make_shared<events::Run>(events::Run::Request()));
    WaitForStatus("Running");
    // In a program with several threads, raise() delivers the signal to the calling thread, here
    // the test's and not the one in Work(). By default SIGTERM would end the process, so reaching
    // the next line already shows that it was handled.
    std::raise(SIGTERM);
    WaitForWorkToReturn();
    EXPECT_EQ(statuses.back(), "Exited");
    EXPECT_TRUE(sawStop);
}

TEST_F(EngineTest, StopFromAnotherThreadEndsWorkAndStopsTheActivity) {
    StartWorking();
    Command<events::Init>();
    engine.PostEvent(std::make_shared<events::Run>(events::Run::Request()));
    WaitForStatus("Running");
    engine.Stop();
    WaitForWorkToReturn();
    EXPECT_TRUE(sawStop);
    // Stop() ends the engine without taking the chart to its final state, and afterwards no state
    // is active.
    EXPECT_EQ(engine.GetState(), "");
}

// A two-state chart that ends on events.Exit, so that a test can post its events and the exit
// event first and then run Work() on its own thread until the chart has processed them all.
const std::string toggle = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
    <state id="A"><transition event="events.Done" target="B"/></state>
    <state id="B"><transition event="events.Done" target="A"/></state>
    <transition event="events.Exit" target="End"/>
    <final id="End"/>
</scxml>)";

// Supplies a model and the exit event, and returns the same engine so that calls can be chained.
// Neither A nor B has a transition on events.Init, which makes that event useful as one that gets
// rejected.
StateMachineEngine& Prepared(StateMachineEngine& engine) {
    engine.RegisterModel(toggle, "toggle.scxml");
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    return engine;
}

// Events are handled in the order they were posted, so the exit event comes after those the test
// has queued. Work() then returns on the calling thread, and results can be read without locks.
void WorkUntilExit(StateMachineEngine& engine) {
    engine.PostEvent(std::make_shared<events::Exit>(events::Exit::Request()));
    engine.Work();
}

TEST(StateMachineEngineTest, WorkWithoutExitEventThrowsAndLoadsNothing) {
    StateMachineEngine engine;
    engine.RegisterModel(toggle, "toggle.scxml");
    try {
        engine.Work();
        FAIL() << "Work() ran";
    } catch (const ZorixException& error) {
        EXPECT_STREQ(error.what(), "StateMachineEngine: No exit event registered!");
    }
    // An empty state shows that the check for the exit event comes before the model is started.
    EXPECT_EQ(engine.GetState(), "");
}

// Work() takes its CPUs and priority from environment variables and applies them to the thread
// that calls it. A setting it cannot parse or apply makes it throw an error naming the variable.
TEST(StateMachineEngineTest, WorkRunsOnTheCpusTheHostNamesAndRefusesSettingsItCannotApply) {
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    int allowed = 0;
    // Finds the lowest CPU this process may use, since CPU 0 can be excluded. With only CPUs 2 and
    // 3 allowed, the loop stops at 2 and the first case asks for "2".
    while (!CPU_ISSET(allowed, &cpus)) {
        ++allowed;
    }
    // The third field is the expected refusal; an empty one means that Work() must run.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"ZORIX_WORK_CPUS", std::to_string(allowed), ""},
        {"ZORIX_WORK_CPUS", "1023",
         "ZORIX_WORK_CPUS or ZORIX_WORK_PRIORITY cannot be applied: thread 'Work': cannot be pinned to CPUs 1023"},
        {"ZORIX_WORK_CPUS", "first", "ZORIX_WORK_CPUS must name CPUs: 'first' is no list of CPUs such as 0,2-3"},
        {"ZORIX_WORK_PRIORITY", "100", "ZORIX_WORK_PRIORITY must be a real-time priority from 1 to 99, not '100'"},
    };
    for (const auto& [variable, setting, refusal] : cases) {
        ASSERT_EQ(setenv(variable.c_str(), setting.c_str(), 1), 0);
        // Each case gets a new thread because Work() changes the thread it runs on, and the test's
        // own thread must keep its CPUs. The init-capture turns refusal into an ordinary variable;
        // before C++20 a lambda could not capture a structured binding.
        std::thread working([&, refusal = refusal] {
            StateMachineEngine engine;
            try {
                WorkUntilExit(Prepared(engine));
                EXPECT_EQ(refusal, "");
                cpu_set_t placed;
                pthread_getaffinity_np(pthread_self(), sizeof placed, &placed);
                EXPECT_EQ(CPU_COUNT(&placed), 1);
                EXPECT_TRUE(CPU_ISSET(allowed, &placed));
            } catch (const ZorixException& error) {
                EXPECT_THAT(error.what(), ::testing::HasSubstr(refusal)) << error.what();
                // Every text contains the empty string, so the check above would also pass if the
                // first case threw. This one makes that case fail.
                EXPECT_NE(refusal, "");
            }
        });
        working.join();
        // A leftover value would spoil the next case: with ZORIX_WORK_CPUS still "first", the
        // priority case would also carry a bad CPU setting.
        unsetenv(variable.c_str());
    }
}

// A stop requested early is remembered, not lost. Work() still loads and starts the chart, then
// returns without waiting for an event.
TEST(StateMachineEngineTest, StopBeforeWorkLoadsStartsAndReturnsAtOnce) {
    LogCapture log(log4cplus::DEBUG_LOG_LEVEL);
    StateMachineEngine engine;
    // The empty handler is needed because a missing one is logged as an error, which would add a
    // record to the exact list expected below.
    Prepared(engine).RegisterStateChangeHandler([](const std::string&) {});
    engine.Stop();
    engine.Work();
    EXPECT_THAT(log.Records(), ::testing::ElementsAre("DEBUG StateMachineEngine::Work() Start",
                                                      "DEBUG StateMachineEngine::Work() Loaded",
                                                      "DEBUG StateMachineEngine::Work() Done"));
}

// Posting works before a model is registered or Work() runs. A null event is refused by an
// exception in the caller's thread.
TEST(StateMachineEngineTest, PostEventIsTracedOnlyAtDebugLevel) {
    for (auto level : {log4cplus::DEBUG_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL}) {
        LogCapture log(level);
        StateMachineEngine engine;
        engine.PostEvent(std::make_shared<events::Done>());
        auto records = log.Records();
        if (level == log4cplus::DEBUG_LOG_LEVEL) {
            EXPECT_THAT(records, ::testing::ElementsAre("DEBUG POST event events.Done"));
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
    StateMachineEngine engine;
    EXPECT_THROW(engine.PostEvent(nullptr), ZorixException);
}

// The same two active states are joined by a space for the handler and by a semicolon in
// GetState().
TEST(StateMachineEngineTest, StatusChangesReachTheHandlerAndGetStateSeparatesWithSemicolons) {
    const std::string parallel = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
        <parallel id="P"><state id="X"/><state id="Y"/></parallel></scxml>)";
    StateMachineEngine engine;
    std::vector<std::string> reported;
    engine.RegisterModel(parallel, "parallel.scxml");
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    engine.RegisterStateChangeHandler([&](const std::string& status) {
        reported.push_back(status);
        // The handler may call back into the engine, and GetState() already gives the new states
        // at that point.
        reported.push_back(engine.GetState());
    });
    // Even with the stop requested beforehand, the initial status is reported once, which is all
    // this test needs.
    engine.Stop();
    engine.Work();
    EXPECT_EQ(reported, (std::vector<std::string>{"X Y", "X;Y"}));
}

// A handler that is absent and one that throws give the same kind of record. The statuses are A at
// the start, then B, A and End for the three events, and each report fails, which makes four
// records.
TEST(StateMachineEngineTest, AMissingOrThrowingStateChangeHandlerIsReportedAgainAtTheNextEvent) {
    const std::function<void(const std::string&)> throwing = [](const std::string&) {
        throw std::runtime_error("display gone");
    };
    for (const auto& handler : {std::function<void(const std::string&)>(), throwing}) {
        LogCapture log(log4cplus::ERROR_LOG_LEVEL);
        StateMachineEngine engine;
        Prepared(engine).RegisterStateChangeHandler(handler);
        engine.PostEvent(std::make_shared<events::Done>());
        engine.PostEvent(std::make_shared<events::Done>());
        WorkUntilExit(engine);
        auto records = log.Records();
        ASSERT_EQ(records.size(), 4u);  // the start and each of the three events
        for (const auto& record : records) {
            EXPECT_THAT(record, StartsWith("ERROR State change handler failed\n  "));
        }
    }
}

// A status counts as reported only after the handler has returned normally. The first report of B
// throws, so B is offered again after the rejected Init although the state did not change, and
// then succeeds.
TEST(StateMachineEngineTest, AStatusTheHandlerFailedOnIsReportedAgainAfterAnEventThatChangesNothing) {
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    StateMachineEngine engine;
    std::vector<std::string> reported;
    bool failed = false;
    Prepared(engine).RegisterStateChangeHandler([&](const std::string& status) {
        reported.push_back(status);
        // std::exchange returns the old value, so the handler throws on the first B only.
        if (status == "B" && !std::exchange(failed, true)) {
            throw std::runtime_error("display busy");
        }
    });
    engine.PostEvent(std::make_shared<events::Done>());
    engine.PostEvent(std::make_shared<events::Init>(events::Init::Request()));  // rejected: no change
    WorkUntilExit(engine);
    EXPECT_EQ(reported, (std::vector<std::string>{"A", "B", "B", "End"}));
    EXPECT_EQ(log.Records().size(), 1u);
}

// A status is compared with the last one reported, not with all earlier ones. The rejected Init
// leaves B unreported a second time, while the return to A is reported again.
TEST(StateMachineEngineTest, ARepeatedStatusIsNotReportedAgain) {
    StateMachineEngine engine;
    std::vector<std::string> reported;
    Prepared(engine).RegisterStateChangeHandler([&](const std::string& status) { reported.push_back(status); });
    engine.PostEvent(std::make_shared<events::Done>());
    engine.PostEvent(std::make_shared<events::Init>(events::Init::Request()));  // rejected: no change
    engine.PostEvent(std::make_shared<events::Done>());
    WorkUntilExit(engine);
    EXPECT_EQ(reported, (std::vector<std::string>{"A", "B", "A", "End"}));
}

// B has two separate onentry blocks. The exception ends only the block it occurs in, so the Answer
// action in the second one still runs, and the failure gives exactly one record.
TEST(StateMachineEngineTest, AFailingEntryActionIsLoggedOnceWithItsCauseAndTheNextHandlerRuns) {
    const std::string entry = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml"
        xmlns:customActionDomain="urn:zorix:actions" version="1.0">
        <state id="A"><transition event="events.Done" target="B"/></state>
        <state id="B"><onentry><customActionDomain:Fail name="Fail"/></onentry>
          <onentry><customActionDomain:Answer name="Answer"/></onentry></state>
        <transition event="events.Exit" target="End"/><final id="End"/></scxml>)";
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    StateMachineEngine engine;
    int answered = 0;
    engine.RegisterModel(entry, "entry.scxml");
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    engine.RegisterAction("Fail", [](chartkit::Context*) { throw std::runtime_error("hardware gone"); });
    engine.RegisterAction("Answer", [&answered](chartkit::Context*) { ++answered; });
    engine.RegisterStateChangeHandler([](const std::string&) {});
    engine.PostEvent(std::make_shared<events::Done>());
    WorkUntilExit(engine);
    EXPECT_EQ(answered, 1);
    EXPECT_THAT(log.Records(), ::testing::ElementsAre("ERROR Action 'Fail' failed\n  hardware gone"));
}

// Actions and guards share their names. Registering the action removes the guard Check, the cond
// attribute then refers to nothing usable, and loading inside Work() throws.
TEST(StateMachineEngineTest, AnActionReplacesAGuardOfTheSameNameWhileGuardsAccumulate) {
    const std::string guarded = R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
        <state id="A"><transition event="events.Done" cond="Check" target="B"/></state><state id="B"/>
        <transition event="events.Exit" target="End"/><final id="End"/></scxml>)";
    StateMachineEngine replaced;
    replaced.RegisterModel(guarded, "guarded.scxml");
    replaced.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    replaced.RegisterGuard("Check", [](chartkit::Context*) { return true; });
    replaced.RegisterAction("Check", [](chartkit::Context*) {});
    EXPECT_THROW(replaced.Work(), chartkit::LoadError);

    StateMachineEngine accumulated;
    std::vector<std::string> reported;
    accumulated.RegisterModel(guarded, "guarded.scxml");
    accumulated.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
    // The transition is taken although the first guard returns false, so one refusing guard under
    // a name does not block it when another allows it.
    accumulated.RegisterGuard("Check", [](chartkit::Context*) { return false; });
    accumulated.RegisterGuard("Check", [](chartkit::Context*) { return true; });
    accumulated.RegisterStateChangeHandler([&](const std::string& status) { reported.push_back(status); });
    accumulated.PostEvent(std::make_shared<events::Done>());
    WorkUntilExit(accumulated);
    EXPECT_EQ(reported, (std::vector<std::string>{"A", "B", "End"}));
}

// Loading closes registration for good: it stays closed after Work() has returned. Stopping first
// is a short way to get the model loaded without posting events.
TEST(StateMachineEngineTest, RefusesRegistrationsOnceTheModelIsLoaded) {
    StateMachineEngine engine;
    Prepared(engine).Stop();
    engine.Work();
    EXPECT_THROW(engine.RegisterAction("late", [](chartkit::Context*) {}), ZorixException);
    EXPECT_THROW(engine.RegisterGuard("late", [](chartkit::Context*) { return true; }), ZorixException);
    EXPECT_THROW(engine.RegisterActivity("late", [](kiln::StopToken) {}, nullptr, nullptr), ZorixException);
}

// The appended model repeats state B, and its transition is added to the B of the base model
// instead of replacing it. Done leads to B, Init to the new C, and the exit transition of the base
// model still applies there.
TEST(StateMachineEngineTest, AppendedModelsExtendTheModel) {
    StateMachineEngine engine;
    std::vector<std::string> reported;
    Prepared(engine).AppendModel(R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
        <state id="B"><transition event="events.Init" target="C"/></state><state id="C"/></scxml>)",
                                 "extension.scxml");
    engine.RegisterStateChangeHandler([&](const std::string& status) { reported.push_back(status); });
    engine.PostEvent(std::make_shared<events::Done>());
    engine.PostEvent(std::make_shared<events::Init>(events::Init::Request()));
    WorkUntilExit(engine);
    EXPECT_EQ(reported, (std::vector<std::string>{"A", "B", "C", "End"}));
}

TEST(ReplaceAllTest, ReplacesEveryOccurrenceWithoutSearchingInsertedText) {
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"On Ready", " ", ";", "On;Ready"},
        {"Off", " ", ";", "Off"},
        {"", " ", ";", ""},
        {"a  b", " ", "", "ab"},
    };
    for (const auto& [text, from, to, expected] : cases) {
        EXPECT_EQ(ReplaceAll(text, from, to), expected) << text;
    }
    // An empty search text would match at every position, so it is refused.
    EXPECT_THROW(ReplaceAll("text", "", "x"), ZorixException);
}

}  // namespace
}  // namespace zorix::componentFramework
