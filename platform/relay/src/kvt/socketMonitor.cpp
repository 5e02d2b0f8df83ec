/*
 * Has ZeroMQ publish a socket's connection events at an in-process address and turns those queued
 * there into SocketEvent values at each read().
 */
#include "kvt/socketMonitor.hpp"

#include "kvt/mailbox.hpp"

#include <zmq_addon.hpp>

#include <cstdint>
#include <cstring>

namespace orka::relay::kvt {

SocketMonitor::SocketMonitor(zmq::context_t& context, zmq::socket_t& socket, int events)
    : monitored_(socket), monitor_(context, zmq::socket_type::pair) {
    const std::string address = uniqueInprocAddress("monitor");
    if (zmq_socket_monitor(socket.handle(), address.c_str(), events) != 0) {
        // Takes its code from errno, so no call may come between the failure and this line.
        throw zmq::error_t();
    }
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(address);
}

SocketMonitor::~SocketMonitor() { zmq_socket_monitor(monitored_.handle(), nullptr, 0); }

std::vector<SocketEvent> SocketMonitor::read() {
    std::vector<SocketEvent> events;
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(monitor_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        // The first frame: the event (16 bits) and its value (32 bits) in the host's byte order.
        if (frames.front().size() >= sizeof(std::uint16_t) + sizeof(std::int32_t)) {
            std::uint16_t event = 0;
            std::int32_t value = 0;
            std::memcpy(&event, frames.front().data(), sizeof event);
            // Copied because the value starts at byte 2, which is misaligned for a 32-bit read.
            std::memcpy(&value, static_cast<const char*>(frames.front().data()) + sizeof event, sizeof value);
            events.push_back(SocketEvent{event, value});
        }
        // Receiving appends, so without this front() would stay the first event's frame and be
        // reported again for each later message.
        frames.clear();
    }
    return events;
}

}  // namespace orka::relay::kvt
