// Waiting for ZeroMQ sockets on the middleware's threads, which run inside programs that handle signals.
#pragma once

#include <zmq.hpp>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>

namespace orka::relay::kvt {

// zmq::poll, except that a signal handled on this thread ends the wait early with no events instead of
// throwing; the callers' loops then wait again. Throws zmq::error_t for every other failure.
inline void pollSockets(std::span<zmq::pollitem_t> items, std::chrono::milliseconds timeout) {
    try {
        zmq::poll(items.data(), items.size(), timeout);
    } catch (const zmq::error_t& error) {
        if (error.num() != EINTR) {
            throw;
        }
        for (zmq::pollitem_t& item : items) {
            item.revents = 0;
        }
    }
}

// Waits with one ppoll(2) until one of `news` is readable or `timeout` passes: each the descriptor that
// ZeroMQ gives for a socket (zmq::sockopt::fd). Cheaper than zmq::poll, which asks every socket for its
// events twice, at a system call each. A descriptor only tells that its socket has news since it was
// last used, so the caller reads each socket whose descriptor is readable until it has nothing more
// before waiting again. A signal handled on this thread ends the wait with nothing readable; throws
// std::system_error for every other failure.
// A negative `timeout` waits without one.
inline void awaitNews(std::span<pollfd> news, std::chrono::microseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{seconds.count(), std::chrono::nanoseconds(timeout - seconds).count()};
    if (::ppoll(news.data(), news.size(), timeout.count() < 0 ? nullptr : &limit, nullptr) >= 0) {
        return;
    }
    if (errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (pollfd& descriptor : news) {
        descriptor.revents = 0;
    }
}

}  // namespace orka::relay::kvt
