// Named thread creation with NUMA placement policies.
#pragma once

#include <affine/export.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace affine {

// Placement of a new thread. No policy is supported yet: a thread created with any of them set
// fails to start (errc::not_supported) rather than running unplaced.
struct NumaPolicies {
    std::optional<std::vector<int>> cpuAffinity;  // CPUs the thread may run on
    std::optional<int> memoryNode;                // NUMA node the thread allocates from
    std::optional<int> schedulingPriority;        // real-time priority
};

namespace detail {

// Hands the outcome of a new thread's set-up back to the thread that created it.
class AFFINE_API ThreadInitializer {
public:
    // Names longer than 15 characters are refused by Linux; Initialize() then reports ERANGE.
    ThreadInitializer(std::string_view name, const NumaPolicies& policies);

    // Runs on the new thread: names it, checks the policies and releases Wait().
    std::error_code Initialize();

    // Runs on the creating thread: blocks until Initialize() has run; code value 0 means success.
    const std::system_error& Wait();

private:
    std::string name_;
    NumaPolicies policies_;
    std::mutex mutex_;
    std::condition_variable initialized_;
    std::optional<std::system_error> outcome_;
};

}  // namespace detail

// Starts a thread named `name` that runs `task` once its set-up succeeded.
// Throws std::system_error (and starts nothing) when the thread cannot be named or placed.
AFFINE_API std::thread MakeThread(std::string_view name, const NumaPolicies& policies, std::packaged_task<void()>&& task);

}  // namespace affine
