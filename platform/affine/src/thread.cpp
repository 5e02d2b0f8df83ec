#include "affine/thread.hpp"

#include <pthread.h>

namespace affine {
namespace detail {

namespace {

bool AnyPolicySet(const NumaPolicies& policies) {
    return policies.cpuAffinity || policies.memoryNode || policies.schedulingPriority;
}

}  // namespace

ThreadInitializer::ThreadInitializer(std::string_view name, const NumaPolicies& policies)
    : name_(name), policies_(policies) {}

std::error_code ThreadInitializer::Initialize() {
    std::error_code code;
    std::string what;
    if (AnyPolicySet(policies_)) {
        code = std::make_error_code(std::errc::not_supported);
        what = "thread '" + name_ + "': NUMA policies are not supported; leave them unset";
    } else if (int error = pthread_setname_np(pthread_self(), name_.c_str()); error != 0) {
        code = std::error_code(error, std::generic_category());
        what = "thread '" + name_ + "': cannot be named (at most 15 characters)";
    }
    std::lock_guard lock(mutex_);
    outcome_.emplace(code, what);
    // Notified under the lock: once it is released the creator may destroy this object.
    initialized_.notify_one();
    return code;
}

const std::system_error& ThreadInitializer::Wait() {
    std::unique_lock lock(mutex_);
    initialized_.wait(lock, [this] { return outcome_.has_value(); });
    return *outcome_;
}

}  // namespace detail

std::thread MakeThread(std::string_view name, const NumaPolicies& policies, std::packaged_task<void()>&& task) {
    detail::ThreadInitializer initializer(name, policies);
    std::thread thread([&initializer, task = std::move(task)]() mutable {
        if (initializer.Initialize() == std::error_code()) {
            task();
        }
    });
    const std::system_error& outcome = initializer.Wait();
    if (outcome.code().value() != 0) {
        thread.join();
        throw outcome;
    }
    return thread;
}

}  // namespace affine
