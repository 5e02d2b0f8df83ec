/*
 * Starts named threads whose placement is settled before their task may run, and parses the text
 * forms of CPU lists and priorities. MakeThread shares a ThreadInitializer on its own stack with
 * the new thread, which names and places itself, publishes the outcome under a mutex and then runs
 * the task or ends. The creator blocks in Wait() until that outcome exists, so the initializer
 * outlives its use by the thread. PlaceCurrentThread applies the same policies without naming the
 * calling thread.
 */
#include "affine/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <stdexcept>

namespace affine {

namespace {

// Takes the error number that pthread calls return directly, as they do not report through errno.
std::system_error PlacementError(int error, const std::string& name, const std::string& what) {
    return std::system_error(std::error_code(error, std::generic_category()), "thread '" + name + "': " + what);
}

int PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        // CPU_SET must not be given an index outside the fixed-size set. An empty list passes this
        // loop and leaves the set empty, which the kernel refuses with EINVAL.
        if (cpu < 0 || cpu >= CPU_SETSIZE) {
            return EINVAL;
        }
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string CpuListText(const std::vector<int>& cpus) {
    std::string text;
    for (const int cpu : cpus) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpu);
    }
    return text;
}

// The first policy that cannot be applied to the calling thread, as an error; none when all were.
std::optional<std::system_error> Apply(const std::string& name, const NumaPolicies& policies) {
    if (policies.memoryNode) {
        return std::system_error(std::make_error_code(std::errc::not_supported),
                                 "thread '" + name + "': a NUMA memory node is not supported; leave it unset");
    }
    if (policies.cpuAffinity) {
        if (const int error = PinTo(*policies.cpuAffinity); error != 0) {
            std::string what = "cannot be pinned to CPUs ";
            what += CpuListText(*policies.cpuAffinity);
            what += " (are they online and allowed to this process?)";
            return PlacementError(error, name, what);
        }
    }
    // The pinning above stays in force when this step fails; under MakeThread the thread then ends
    // without running its task.
    if (policies.schedulingPriority) {
        const sched_param parameters{*policies.schedulingPriority};
        if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters); error != 0) {
            return PlacementError(error, name,
                                  "cannot run at real-time priority " + std::to_string(*policies.schedulingPriority) +
                                      " (SCHED_FIFO, 1 to 99): give the process CAP_SYS_NICE or an RLIMIT_RTPRIO "
                                      "as high (ulimit -r)");
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

ThreadInitializer::ThreadInitializer(std::string_view name, const NumaPolicies& policies)
    : name_(name), policies_(policies) {}

std::error_code ThreadInitializer::Initialize() {
    std::error_code code;
    std::string what;
    if (int error = pthread_setname_np(pthread_self(), name_.c_str()); error != 0) {
        code = std::error_code(error, std::generic_category());
        what = "thread '" + name_ + "': cannot be named (at most 15 characters)";
    } else if (const std::optional<std::system_error> failed = Apply(name_, policies_)) {
        code = failed->code();
        what = failed->what();
    }
    std::lock_guard lock(mutex_);
    // Stored on success too, with a zero code, because Wait() watches for a value and not for an
    // error.
    outcome_.emplace(code, what);
    // Notified under the lock: once it is released the creator may destroy this object.
    initialized_.notify_one();
    return code;
}

const std::system_error& ThreadInitializer::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a notification sent before the wait began.
    initialized_.wait(lock, [this] { return outcome_.has_value(); });
    return *outcome_;
}

}  // namespace detail

void PlaceCurrentThread(std::string_view name, const NumaPolicies& policies) {
    if (std::optional<std::system_error> failed = Apply(std::string(name), policies)) {
        throw *failed;
    }
}

std::vector<int> ParseCpuList(std::string_view text) {
    const auto invalid = [text] {
        return std::invalid_argument("'" + std::string(text) + "' is no list of CPUs such as 0,2-3");
    };
    const auto number = [&invalid](std::string_view digits) {
        int value = -1;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || value < 0 || value >= CPU_SETSIZE) {
            throw invalid();
        }
        return value;
    };
    std::vector<int> cpus;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma the count exceeds what is left and substr clamps it: "0,2-3"
        // yields "0", then "2-3". After a trailing comma start equals the size, so the item is
        // empty and number() refuses it.
        const std::string_view item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        const int first = number(item.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        if (last < first) {
            throw invalid();
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
        if (comma == std::string_view::npos) {
            return cpus;
        }
        start = comma + 1;
    }
}

int ParsePriority(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 99) {
        throw std::invalid_argument("'" + std::string(text) + "' is no real-time priority from 1 to 99");
    }
    return value;
}

std::thread MakeThread(std::string_view name, const NumaPolicies& policies, std::packaged_task<void()>&& task) {
    detail::ThreadInitializer initializer(name, policies);
    std::thread thread([&initializer, task = std::move(task)]() mutable {
        // Once Initialize() has returned, the creator may have left MakeThread, so the initializer
        // must not be touched again.
        if (initializer.Initialize() == std::error_code()) {
            task();
        }
    });
    const std::system_error& outcome = initializer.Wait();
    if (outcome.code().value() != 0) {
        // Destroying a joinable std::thread would terminate the process, hence the join; throw
        // then copies the error before the initializer that holds it is destroyed.
        thread.join();
        throw outcome;
    }
    return thread;
}

}  // namespace affine
