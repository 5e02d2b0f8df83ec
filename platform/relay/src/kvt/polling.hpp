// Waiting for ZeroMQ sockets on the middleware's threads, which run inside programs that handle signals.
#pragma once

#include <zmq.hpp>

#include <cerrno>
#include <chrono>
#include <span>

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

}  // namespace orka::relay::kvt
