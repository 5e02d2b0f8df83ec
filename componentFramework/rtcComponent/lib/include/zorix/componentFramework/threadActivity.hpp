// A state chart activity that runs a work function on a thread of its own.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <chartkit/activity.hpp>
#include <chartkit/context.hpp>
#include <kiln/stopToken.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>

// Held by reference only, so that users of the activity need not see log4cplus.
namespace log4cplus {
class Logger;
}

namespace zorix::componentFramework {

// start() runs `work` on a new thread named after the first 15 characters of the id; stop()
// requests a stop through the work's token and joins the thread. Work that returns by itself is
// followed by onDone (not after a stop request); work that throws leads to onError with a
// ZorixException "<id>: failed" nesting the cause. Neither start nor stop throws: their failures
// are logged on the "zorix" logger. Life-cycle lines (": started", ": finished",
// ": stop requested") are logged at INFO.
class ZORIX_API ThreadActivity : public chartkit::Activity {
public:
    // onDone and onError may be empty.
    ThreadActivity(const std::string& id, std::function<void(kiln::StopToken)> work, std::function<void()> onDone,
                   std::function<void(std::exception_ptr)> onError);

    // A run still going on is stopped and joined first.
    ~ThreadActivity() override;

    // A run still going on is stopped and joined before the new one begins.
    void start(chartkit::Context* context) override;

    void stop(chartkit::Context* context) override;

private:
    void Run();
    void RequestStopAndJoin();

    log4cplus::Logger& logger;
    std::function<void(kiln::StopToken)> work;
    std::function<void()> onDone;
    std::function<void(std::exception_ptr)> onError;
    kiln::StopSource stopSource;
    std::future<void> result;
    std::atomic<bool> stopRequested{false};
    std::thread thread;
};

}  // namespace zorix::componentFramework
