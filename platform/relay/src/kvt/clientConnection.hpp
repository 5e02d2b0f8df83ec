// The requests of all clients of one server endpoint with the same credentials: one DEALER socket
// and its I/O thread.
#pragma once

#include "kvt/mailbox.hpp"
#include "kvt/messages.hpp"
#include "kvt/peerWarnings.hpp"
#include "kvt/security.hpp"
#include "kvt/socketMonitor.hpp"

#include <orka/relay/rr/requestChannel.hpp>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace orka::relay::kvt {

// A request is handed to ZeroMQ only while a connection to the server is up, as the socket's monitor
// reports it, and the server has answered the ping sent on it, which shows that it reads what
// arrives; until then it waits here, and a request whose reply time passes before it was handed
// over is never sent. After a time-out of a request that was sent, the socket is made anew as soon as
// no other request waits for its reply, so that nothing stale stays queued in it; the server also
// skips requests that reach it after the reply time they carry.
//
// ZMQ_IMMEDIATE would keep requests out of ZeroMQ the same way, but it also discards the replies that
// arrived on a connection the server closes at once, such as the reply to a command that ends the
// server's process.
class ClientConnection {
public:
    // `properties` merged with the defaults: the limits of the socket.
    ClientConnection(std::shared_ptr<zmq::context_t> context, const std::string& tcpEndpoint,
                     const ConnectorSecurity& security, const Properties& properties);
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
        std::chrono::milliseconds replyTime{};
        std::multimap<Clock::time_point, std::uint64_t>::iterator deadline;
        bool sent = false;
    };

    void openSocket();
    void serve();
    // False when the connection is closing.
    bool takePostedRequests();
    void sendWaitingRequests();
    void receiveReplies();
    void readHandshakeEvents();
    void expireRequests();
    void failWaitingRequests(const std::string& reason);
    void renewSocketIfStale();
    int millisecondsToNextDeadline();
    std::optional<Pending> takePending(std::uint64_t id);
    static void complete(Pending& pending, const Reply& reply);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::string endpoint_;
    ConnectorSecurity security_;
    Properties properties_;
    std::optional<zmq::socket_t> dealer_;
    std::optional<SocketMonitor> monitor_;
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    std::size_t maxMessageBytes_;
    PeerWarnings warnings_;
    std::atomic<std::uint64_t> nextId_{1};

    std::mutex pendingMutex_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::multimap<Clock::time_point, std::uint64_t> deadlines_;
    std::size_t sentPending_ = 0;

    // Only on the I/O thread: the requests not yet handed to ZeroMQ, in order, and why the server
    // refused this client's last handshake (empty after a handshake that succeeded).
    std::deque<std::pair<std::uint64_t, zmq::message_t>> unsent_;
    std::vector<zmq::message_t> receivedFrames_;  // kept, so that receiving allocates nothing
    bool handshaken_ = false;
    int lostHandshakes_ = 0;
    bool connected_ = false;
    std::string refusal_;
    bool staleSocket_ = false;

    std::thread ioThread_;
};

}  // namespace orka::relay::kvt
