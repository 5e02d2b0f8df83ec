/*
 * Carries multipart messages into a socket loop over an in-process PUSH/PULL pair. makeInbox binds
 * the PULL end for the loop and connects the PUSH end, which post then uses under the mutex, so
 * that posting threads take turns on one socket. Before makeInbox and after shut there is no PUSH
 * end, and post returns false.
 */
#include "kvt/mailbox.hpp"

#include <zmq_addon.hpp>

#include <atomic>

namespace orka::relay::kvt {

std::string uniqueInprocAddress(const std::string& kind) {
    static std::atomic<unsigned long> counter{0};
    return "inproc://kvt-" + kind + "-" + std::to_string(counter++);
}

Mailbox::Mailbox(std::shared_ptr<zmq::context_t> context)
    : context_(std::move(context)), address_(uniqueInprocAddress("mailbox")) {}

Mailbox::~Mailbox() { shut(); }

zmq::socket_t Mailbox::makeInbox() {
    zmq::socket_t inbox(*context_, zmq::socket_type::pull);
    inbox.set(zmq::sockopt::rcvhwm, 0);
    inbox.bind(address_);
    const std::lock_guard lock(mutex_);
    outlet_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::push);
    // Zero lifts the queue limit here as on the inbox, so a post does not block on a slow loop
    // while holding the mutex.
    outlet_->set(zmq::sockopt::sndhwm, 0);
    outlet_->set(zmq::sockopt::linger, 0);
    outlet_->connect(address_);
    return inbox;
}

bool Mailbox::post(std::vector<zmq::message_t> frames) {
    const std::lock_guard lock(mutex_);
    if (!outlet_) {
        return false;
    }
    return zmq::send_multipart(*outlet_, frames).has_value();
}

// One empty frame: no other post of a loop is empty.
bool Mailbox::postStop() {
    std::vector<zmq::message_t> frames;
    frames.emplace_back();
    return post(std::move(frames));
}

bool Mailbox::postWake() {
    std::vector<zmq::message_t> frames;
    frames.emplace_back(std::string_view("wake"));
    return post(std::move(frames));
}

bool Mailbox::takeStop(zmq::socket_t& inbox) {
    bool stop = false;
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(inbox, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        stop = stop || isStop(frames);
        // Receiving appends, so without this a stop read after a wake-up would make two frames and
        // isStop would miss it.
        frames.clear();
    }
    return stop;
}

bool Mailbox::isStop(const std::vector<zmq::message_t>& frames) { return frames.size() == 1 && frames.front().empty(); }

void Mailbox::shut() {
    const std::lock_guard lock(mutex_);
    outlet_.reset();
}

}  // namespace orka::relay::kvt
