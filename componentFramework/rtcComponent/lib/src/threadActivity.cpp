/*
 * Runs a chart activity's work on a thread of its own. start() launches Run(), which calls onDone
 * when the work returns without a stop request, or onError when it throws; stop() and the
 * destructor request a stop and join the thread. The join has no time limit, so the work has to
 * watch its token, and stop() must not be called from that thread.
 */
#include <zorix/componentFramework/threadActivity.hpp>

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/logging/logging.hpp>

#include <affine/thread.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>

#include "failureReport.hpp"

namespace zorix::componentFramework {

namespace {

// Linux keeps at most 15 characters of a thread name.
constexpr std::size_t threadNameLength = 15;

}  // namespace

ThreadActivity::ThreadActivity(const std::string& id, std::function<void(kiln::StopToken)> work,
                               std::function<void()> onDone, std::function<void(std::exception_ptr)> onError)
    : chartkit::Activity(id),
      logger(GetLogger("zorix")),
      work(std::move(work)),
      onDone(std::move(onDone)),
      onError(std::move(onError)) {}

ThreadActivity::~ThreadActivity() { RequestStopAndJoin(); }

void ThreadActivity::start(chartkit::Context*) {
    // Joins the previous run, which stays joinable even when finished. The flag and the stop
    // source are renewed only afterwards, since that run may still read them.
    RequestStopAndJoin();
    stopRequested = false;
    try {
        stopSource = kiln::StopSource();
        std::packaged_task<void()> task([this] { Run(); });
        result = task.get_future();
        thread = affine::MakeThread(getId().substr(0, threadNameLength), affine::NumaPolicies(), std::move(task));
    } catch (...) {
        detail::ReportFailure("{}: not started", getId());
    }
}

void ThreadActivity::stop(chartkit::Context*) {
    stopRequested = true;
    try {
        // Without a start there is no result, and waiting on an invalid future is undefined, so
        // this case is turned into a reported failure.
        if (!result.valid()) {
            throw std::future_error(std::future_errc::no_state);
        }
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            LOG4CPLUS_INFO(logger, getId() << ": stop requested");
        }
        RequestStopAndJoin();
        result.wait();
    } catch (...) {
        detail::ReportFailure("{}: not stopped", getId());
    }
}

void ThreadActivity::Run() {
    try {
        LOG4CPLUS_INFO(logger, getId() << ": started");
        work(stopSource.GetToken());
        LOG4CPLUS_INFO(logger, getId() << ": finished");
        // Still inside the try block, so an exception from onDone is handled like a failure of the
        // work and reaches onError.
        if (onDone && !stopRequested) {
            onDone();
        }
    } catch (...) {
        std::exception_ptr failure = CaptureFailure(getId() + ": failed");
        detail::ReportFailure("{}: failed", getId());
        if (onError) {
            onError(failure);  // if this throws too, the failure stays in the result
        }
    }
}

// Stop requested is set before the token reports the stop, so that work returning because of
// the request is never followed by onDone.
void ThreadActivity::RequestStopAndJoin() {
    if (!thread.joinable()) {
        return;
    }
    stopRequested = true;
    stopSource.RequestStop();
    thread.join();
}

}  // namespace zorix::componentFramework
