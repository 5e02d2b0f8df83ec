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

// Placement of a thread. A policy that cannot be applied fails the thread's start rather than letting
// it run unplaced; a memory node is not supported (errc::not_supported), since that needs libnuma.
struct NumaPolicies {
    std::optional<std::vector<int>> cpuAffinity;  // CPUs the thread may run on
    std::optional<int> memoryNode;                // NUMA node the thread allocates from
    // Real-time priority under SCHED_FIFO, 1 (lowest) to 99; needs CAP_SYS_NICE or an RLIMIT_RTPRIO
    // at least as high (errc::operation_not_permitted otherwise).
    std::optional<int> schedulingPriority;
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

// Applies `policies` to the calling thread; throws std::system_error naming `name` when one cannot be.
AFFINE_API void PlaceCurrentThread(std::string_view name, const NumaPolicies& policies);

// The CPUs of a list such as "0,2-3"; throws std::invalid_argument for another text.
AFFINE_API std::vector<int> ParseCpuList(std::string_view text);

// The SCHED_FIFO priority of a text such as "50"; throws std::invalid_argument for anything but a
// whole number from 1 to 99.
AFFINE_API int ParsePriority(std::string_view text);

// Starts a thread named `name` that runs `task` once its set-up succeeded.
// Throws std::system_error (and starts nothing) when the thread cannot be named or placed.
AFFINE_API std::thread MakeThread(std::string_view name, const NumaPolicies& policies, std::packaged_task<void()>&& task);

}  // namespace affine
