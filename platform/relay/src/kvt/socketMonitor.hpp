// The connection events of one ZeroMQ socket, read by the thread that polls the socket.
#pragma once

#include <zmq.hpp>

#include <string>
#include <vector>

namespace orka::relay::kvt {

struct SocketEvent {
    int event = 0;  // ZMQ_EVENT_...
    int value = 0;  // the event's number: an errno, a protocol error or a ZAP status code
};

class SocketMonitor {
public:
    // Starts monitoring `events` of `socket`, which must outlive this monitor.
    SocketMonitor(zmq::context_t& context, zmq::socket_t& socket, int events);
    // Stops the monitoring before the receiving end closes: ZeroMQ sends each event with a blocking send,
    // and an event for a closed receiver would stop the context's I/O thread for good.
    ~SocketMonitor();

    SocketMonitor(const SocketMonitor&) = delete;
    SocketMonitor& operator=(const SocketMonitor&) = delete;

    // The socket to poll for events.
    zmq::socket_t& socket() { return monitor_; }

    // The events that have arrived, without waiting.
    std::vector<SocketEvent> read();

private:
    zmq::socket_t& monitored_;
    zmq::socket_t monitor_;
};

}  // namespace orka::relay::kvt
