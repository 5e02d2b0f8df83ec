#include "interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <system_error>

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

constexpr std::array<int, 3> handled{SIGINT, SIGTERM, SIGHUP};

// Set by whichever thread the signal lands on, read by the one that reads the captures.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
int wakeRead = -1;
int wakeWrite = -1;
std::array<struct sigaction, handled.size()> previous{};

void OnSignal(int number) {
    if (received != 0) {
        // The others are blocked while this handler runs: this one ends the program once it returns.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigaction(number, &defaultAction, nullptr);
        raise(number);
        return;
    }
    received = number;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wakeWrite, &byte, 1);
}

}  // namespace

InterruptRequests::InterruptRequests() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create the pipe that wakes input waits");
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    received = 0;
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    // Other system calls carry on; waits for input watch the wake descriptor.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : handled) {
        sigaddset(&action.sa_mask, number);
    }
    for (std::size_t index = 0; index < handled.size(); ++index) {
        sigaction(handled[index], &action, &previous[index]);
    }
}

InterruptRequests::~InterruptRequests() {
    for (std::size_t index = 0; index < handled.size(); ++index) {
        sigaction(handled[index], &previous[index], nullptr);
    }
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

int InterruptRequests::Received() { return received; }

int InterruptRequests::WakeDescriptor() { return wakeRead; }

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return fmt::format("signal {}", signal);
}

}  // namespace zorix::extractor
