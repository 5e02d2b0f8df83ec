// Hands messages from any thread to the one thread that owns a socket loop.
#pragma once

#include <zmq.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orka::relay::kvt {

// An in-process address no other socket of the process has, starting "inproc://kvt-<kind>-".
std::string uniqueInprocAddress(const std::string& kind);

// ZeroMQ sockets belong to one thread; other threads reach that thread's loop by posting here.
// The loop receives the posts on the PULL socket made by makeInbox().
class Mailbox {
public:
    explicit Mailbox(std::shared_ptr<zmq::context_t> context);
    ~Mailbox();

    // The socket the owning loop polls; call once, before the first post.
    zmq::socket_t makeInbox();

    // Safe from any thread; false once the mailbox is shut, when the message is dropped.
    bool post(std::vector<zmq::message_t> frames);

    // Posts the order that ends the owning loop, which tells it from other posts with isStop().
    bool postStop();

    // Posts a wake-up: the owning loop looks at its state again (see takeStop).
    bool postWake();

    // Whether posted frames are the order to stop.
    static bool isStop(const std::vector<zmq::message_t>& frames);

    // For a loop that receives only stops and wake-ups: reads every post waiting in `inbox`, and
    // returns whether the order to stop was among them.
    static bool takeStop(zmq::socket_t& inbox);

    // Later posts are dropped; safe from any thread.
    void shut();

private:
    std::shared_ptr<zmq::context_t> context_;
    std::string address_;
    std::mutex mutex_;
    std::unique_ptr<zmq::socket_t> outlet_;
};

}  // namespace orka::relay::kvt
