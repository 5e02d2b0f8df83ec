// The requests of all clients of one server endpoint with the same credentials: one DEALER socket
// and its I/O thread.
#pragma once

#include "kvt/briefMutex.hpp"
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
#include <vector>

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
//
// A caller sends its request on the socket itself when nothing waits before it, which spares the
// hand-over to the connection's thread; that thread receives the replies, and sends the requests that
// had to wait. The socket is used under a mutex by either, and the connection's thread waits for news
// on the sockets' descriptors without it. A send may take the descriptor's signal of a reply that has
// arrived, so while callers send with replies awaited, that thread looks at the socket every little
// while, and a caller whose send finds it waiting longer wakes it, once until it waits again. With no
// replies awaited there is no such signal to take, as a reply that may still come for a request that
// timed out counts as awaited until the socket is made anew.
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

    using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;

    struct Pending {
        boost::promise<std::string> promise;
        rr::ErrorFactory makeInterfaceError;
        std::chrono::milliseconds replyTime{};
        Deadlines::iterator deadline;
        bool sent = false;
    };

    using PendingRequests = std::unordered_map<std::uint64_t, Pending>;

    // The nodes of answered requests kept for new ones, so that a request in a steady stream allocates
    // none; as many as this at most.
    static constexpr std::size_t spareNodes = 1024;
    template <class Node>
    static void keepSpare(std::vector<Node>& spares, Node&& node) {
        if (spares.size() < spareNodes) {
            spares.push_back(std::move(node));
        }
    }

    // Requests ended on the connection's thread, whose promises are kept once the socket's mutex is
    // released, so that a continuation may send again.
    struct Ended {
        std::vector<std::pair<Pending, Reply>> replied;
        std::vector<std::pair<Pending, std::string>> refused;
        void keepPromises();
    };

    void openSocket();
    void serve();
    // Whether the socket has news that its descriptor may no longer tell.
    bool socketHasNews();
    // Reads the replies, the monitor where it has news, and the inbox; false when the connection is
    // closing.
    bool serveOnce(bool inboxNews);
    void takeRefusedSocket();
    // Posts a wake-up unless one is on its way or the thread is not waiting; under socketMutex_.
    void wakeConnectionThread();
    void sendWaitingRequests();
    // False when the socket's send queue is full.
    bool sendNow(std::uint64_t id, zmq::message_t& request, Clock::time_point now);
    // Reads at most repliesPerHold replies off the socket; true when more may wait. Under socketMutex_.
    bool receiveReplies();
    // Ends the requests of the replies read, without the socket.
    void takeReplies();
    void readHandshakeEvents();
    void expireRequests();
    void failWaitingRequests(const std::string& reason);
    void renewSocketIfStale();
    // The earliest deadline, or a while from `now` without one.
    Clock::time_point nextWake(Clock::time_point now);
    // A new request and its deadline, in spare nodes where there are; under pendingMutex_.
    void addPending(std::uint64_t id, Clock::time_point deadline, Pending&& pending);
    // The request of a reply, taken out of the tables; under pendingMutex_.
    std::optional<Pending> takePending(std::uint64_t id);
    static void complete(Pending& pending, const Reply& reply);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::string endpoint_;
    ConnectorSecurity security_;
    Properties properties_;
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    std::size_t maxMessageBytes_;
    PeerWarnings warnings_;
    std::atomic<std::uint64_t> nextId_{1};

    BriefMutex pendingMutex_;
    PendingRequests pending_;
    Deadlines deadlines_;
    std::vector<PendingRequests::node_type> spareRequests_;
    std::vector<Deadlines::node_type> spareDeadlines_;
    std::size_t sentPending_ = 0;
    bool staleSocket_ = false;

    // Under socketMutex_, taken before pendingMutex_ where both are: the socket, the requests not yet
    // handed to ZeroMQ, in order, whether the connection is up, and why the server refused this
    // client's last handshake (empty after a handshake that succeeded).
    BriefMutex socketMutex_;
    std::optional<zmq::socket_t> dealer_;
    std::optional<SocketMonitor> monitor_;
    std::deque<std::pair<std::uint64_t, zmq::message_t>> unsent_;
    bool handshaken_ = false;
    int lostHandshakes_ = 0;
    bool connected_ = false;
    std::string refusal_;
    // When the connection's thread wakes at the latest, unless told.
    Clock::time_point plannedWake_ = Clock::time_point::min();
    // Whether the connection's thread waits for news on the descriptors, or is about to, with no wake-up
    // posted since: otherwise it looks at the socket and the deadlines again before it waits.
    bool awaitingNews_ = false;
    // Whether callers sent while replies were awaited since the connection's thread last looked at the
    // socket.
    bool uncheckedSends_ = false;

    // Only on the connection's thread.
    struct Received {
        zmq::message_t firstFrame;
        std::size_t frames = 1;
    };
    std::vector<Received> received_;  // kept, so that receiving allocates nothing
    std::vector<Reply> decoded_;
    zmq::message_t otherFrame_;
    bool pingAnswered_ = false;  // the server answered the ping on a new connection
    Ended ended_;
    bool unreadMonitor_ = false;  // a new monitor, or one whose descriptor told of news

    std::thread ioThread_;
};

}  // namespace orka::relay::kvt
