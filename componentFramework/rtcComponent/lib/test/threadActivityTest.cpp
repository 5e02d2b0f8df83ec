/*
 * Checks how ThreadActivity runs a work function on a thread of its own: start launches it with a
 * stop token, and the run ends in onDone, in onError or, when stopped, in neither. The tests use
 * promises to bring the worker to a known point before they go on, and read captured log records
 * to see which steps were reported. Results written by the worker are plain variables, read after
 * stop or the destructor has waited for the run, or after a promise has signalled them.
 */
#include <zorix/componentFramework/threadActivity.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>

#include <zorix/testSupport/logCapture.hpp>

namespace zorix::componentFramework {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
using testSupport::LogCapture;

// Work that runs until its stop token reports a stop, recording what it saw.
struct StoppableWork {
    // A promise can be fulfilled once, so an object of this type serves a single run.
    std::promise<void> started;
    // Not atomic: read it after the run has been joined.
    bool sawStop = false;

    // The function captures this, so the object must outlive the activity that runs it.
    std::function<void(kiln::StopToken)> Function() {
        return [this](kiln::StopToken token) {
            started.set_value();
            std::mutex mutex;
            // The wait that takes a stop token exists for condition_variable_any, not for the
            // plain condition_variable.
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            // The predicate stays false and nobody notifies, so a stop request is the one way out.
            // If the token did not carry the stop, the test would hang here.
            stopped.wait(lock, token.GetStdToken(), [] { return false; });
            sawStop = token.StopRequested();
        };
    }
};

TEST(ThreadActivityTest, NamesItsThreadAfterTheFirstFifteenCharactersOfItsId) {
    // One id below the limit and one of 20 characters, which is cut to "twenty-characte".
    for (const std::string id : {"abc", "twenty-characters-id"}) {
        std::string name;
        ThreadActivity activity(id, [&name](kiln::StopToken) {
            // Linux thread names hold 15 characters and a terminating zero.
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
        }, nullptr, nullptr);
        activity.start(nullptr);
        // The work ignores its token, so stopping at once still lets it finish, and name can be
        // read afterwards.
        activity.stop(nullptr);
        EXPECT_EQ(name, id.substr(0, 15));
    }
}

TEST(ThreadActivityTest, WorkReturningByItselfIsFollowedByOnDoneOnce) {
    LogCapture log(log4cplus::INFO_LOG_LEVEL);
    std::promise<void> done;
    int doneCalls = 0;
    ThreadActivity activity("work", [](kiln::StopToken) {}, [&] { ++doneCalls; done.set_value(); }, nullptr);
    activity.start(nullptr);
    done.get_future().wait();
    activity.stop(nullptr);  // may still find the run finishing
    // Taken after the first stop, so that the comparison below shows the second one logging
    // nothing.
    const auto records = log.Records();
    activity.stop(nullptr);  // the run is over: nothing left to stop
    EXPECT_EQ(log.Records(), records);
    EXPECT_EQ(doneCalls, 1);
    // Contains rather than the exact list, because the first stop may or may not have come in time
    // to log a request.
    EXPECT_THAT(records, Contains("INFO work: started"));
    EXPECT_THAT(records, Contains("INFO work: finished"));
}

TEST(ThreadActivityTest, StopReachesTheWorkThroughItsTokenAndSuppressesOnDone) {
    LogCapture log(log4cplus::INFO_LOG_LEVEL);
    StoppableWork work;
    bool doneCalled = false;
    ThreadActivity activity("stoppable", work.Function(), [&] { doneCalled = true; }, nullptr);
    activity.start(nullptr);
    // Makes sure that the stop meets work already running.
    work.started.get_future().wait();
    activity.stop(nullptr);
    EXPECT_TRUE(work.sawStop);
    EXPECT_FALSE(doneCalled);
    // The exact order can be demanded here, as the work cannot finish before the stop is
    // requested.
    EXPECT_THAT(log.Records(),
                ElementsAre("INFO stoppable: started", "INFO stoppable: stop requested", "INFO stoppable: finished"));
}

TEST(ThreadActivityTest, FailingOrEmptyWorkLeadsToOnErrorWithTheNestedFailure) {
    const std::pair<std::string, std::function<void(kiln::StopToken)>> cases[] = {
        {"throwing", [](kiln::StopToken) { throw std::runtime_error("sensor lost"); }},
        {"empty", nullptr},
    };
    for (const auto& [id, function] : cases) {
        LogCapture log(log4cplus::INFO_LOG_LEVEL);
        std::exception_ptr received;
        std::promise<void> failed;
        bool doneCalled = false;
        ThreadActivity activity(id, function, [&] { doneCalled = true; }, [&](std::exception_ptr error) {
            // Stored before the promise is fulfilled, so the test sees it once its wait returns.
            received = error;
            failed.set_value();
        });
        activity.start(nullptr);
        failed.get_future().wait();
        activity.stop(nullptr);
        EXPECT_FALSE(doneCalled) << id;
        // ASSERT, because rethrowing a null exception_ptr is undefined.
        ASSERT_TRUE(received) << id;
        try {
            std::rethrow_exception(received);
        } catch (const ZorixException& failure) {
            EXPECT_EQ(failure.what(), id + ": failed");
            // The thrown object derives from both the exception and std::nested_exception, so a
            // cast across to the latter succeeds when a cause is attached.
            EXPECT_NE(dynamic_cast<const std::nested_exception*>(&failure), nullptr);
        }
        auto records = log.Records();
        EXPECT_THAT(records, Contains("INFO " + id + ": started"));
        // The cause follows the message on an indented line.
        EXPECT_THAT(records, Contains(StartsWith("ERROR " + id + ": failed\n  ")));
        EXPECT_THAT(records, Not(Contains("INFO " + id + ": finished")));
    }
}

TEST(ThreadActivityTest, OnErrorReceivesTheExceptionTheWorkThrewAsNestedCause) {
    std::exception_ptr received;
    ThreadActivity activity("nested", [](kiln::StopToken) { throw std::invalid_argument("bad exposure"); }, nullptr,
                            [&received](std::exception_ptr error) { received = error; });
    activity.start(nullptr);
    // No promise is needed: stop returns after the run, onError included, has ended.
    activity.stop(nullptr);
    try {
        std::rethrow_exception(received);
    } catch (const std::nested_exception& failure) {
        EXPECT_THROW(failure.rethrow_nested(), std::invalid_argument);
    }
}

// The failure of onError stays in the run's result: stop neither rethrows nor reports it.
TEST(ThreadActivityTest, AThrowingOnErrorEndsTheRunQuietly) {
    // At this level the started line is not captured, so the single record expected below is the
    // work's failure.
    LogCapture log(log4cplus::ERROR_LOG_LEVEL);
    std::promise<void> onErrorCalled;
    ThreadActivity activity("noisy", [](kiln::StopToken) { throw std::runtime_error("first"); }, nullptr,
                            [&](std::exception_ptr) {
                                // Fulfilled before the throw, or the test would wait for ever.
                                onErrorCalled.set_value();
                                throw std::runtime_error("second");
                            });
    activity.start(nullptr);
    onErrorCalled.get_future().wait();
    activity.stop(nullptr);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], StartsWith("ERROR noisy: failed\n  "));
    EXPECT_THAT(records[0], testing::HasSubstr("first"));
    EXPECT_THAT(records[0], Not(testing::HasSubstr("second")));
}

TEST(ThreadActivityTest, StopWithoutStartIsReportedNotThrown) {
    LogCapture log;
    ThreadActivity activity("idle", [](kiln::StopToken) {}, nullptr, nullptr);
    // Unlike a stop after a finished run, which is silent, this one logs an error.
    EXPECT_NO_THROW(activity.stop(nullptr));
    auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], StartsWith("ERROR idle: not stopped\n  "));
}

TEST(ThreadActivityTest, ASecondRunGetsAFreshToken) {
    StoppableWork first;
    std::promise<bool> secondRunStopped;
    int runs = 0;
    ThreadActivity activity("again", [&](kiln::StopToken token) {
        if (++runs == 1) {
            // Runs the stoppable work in place with the first run's token.
            first.Function()(token);
        } else {
            // Read as the second run begins: a token left over from the first run would already
            // report a stop.
            secondRunStopped.set_value(token.StopRequested());
        }
    }, nullptr, nullptr);
    activity.start(nullptr);
    first.started.get_future().wait();
    activity.stop(nullptr);
    EXPECT_TRUE(first.sawStop);
    activity.start(nullptr);
    // Waits for the token to have been read before stop is called, since that would make it true.
    EXPECT_FALSE(secondRunStopped.get_future().get());
    activity.stop(nullptr);
}

TEST(ThreadActivityTest, DestroyingARunningActivityStopsAndJoinsIt) {
    StoppableWork work;
    {
        // The inner scope ends the activity while its work is still waiting; work is declared
        // outside because the thread uses it until joined.
        ThreadActivity activity("abandoned", work.Function(), nullptr, nullptr);
        activity.start(nullptr);
        work.started.get_future().wait();
    }
    // Can be read here because the destructor has joined the thread.
    EXPECT_TRUE(work.sawStop);
}

}  // namespace
}  // namespace zorix::componentFramework
