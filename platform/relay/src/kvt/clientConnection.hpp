// The requests of all clients of one server endpoint: one DEALER socket and its I/O thread.
#pragma once

#include "kvt/mailbox.hpp"
#include "kvt/messages.hpp"

#include <orka/relay/rr/requestChannel.hpp>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orka::relay::kvt {

class ClientConnection {
public:
    ClientConnection(std::shared_ptr<zmq::context_t> context, const std::string& tcpEndpoint);
    // Fails the requests still waiting with a RelayException.
    ~ClientConnection();

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    boost::future<std::string> call(Request request, std::chrono::milliseconds replyTime,
                                    const rr::ErrorFactory& makeInterfaceError);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        boost::promise<std::string> promise;
        rr::ErrorFactory makeInterfaceError;
        std::multimap<Clock::time_point, std::uint64_t>::iterator deadline;
    };

    void serve();
    void receiveReplies();
    // False when the connection is closing.
    bool sendPostedRequests();
    void expireRequests();
    int millisecondsToNextDeadline();
    std::optional<Pending> takePending(std::uint64_t id);
    static void complete(Pending& pending, const Reply& reply);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::string endpoint_;
    zmq::socket_t dealer_;
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    std::atomic<std::uint64_t> nextId_{1};
    std::mutex pendingMutex_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::multimap<Clock::time_point, std::uint64_t> deadlines_;
    std::thread ioThread_;
};

}  // namespace orka::relay::kvt
