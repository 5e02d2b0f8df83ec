#include "kvt/clientConnection.hpp"

#include "kvt/logger.hpp"
#include "kvt/polling.hpp"
#include "kvt/properties.hpp"

#include <orka/relay/errors.hpp>
#include <orka/relay/wireCodec.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orka::relay::kvt {

namespace {

constexpr int highWaterMark = 100'000;
// Handshakes in plain text that end with no reason given, one after the other, before requests fail.
constexpr int lostHandshakesBeforeRefusal = 3;
// The longest the connection's thread waits without news, so that a caller who sends a request with a
// longer reply time need not wake it.
constexpr std::chrono::seconds idleWake(1);
// How soon the connection's thread looks at the socket after callers sent on it while replies were
// awaited: a send may have taken the signal of a reply that arrived. ZeroMQ takes in such signals on a
// send about once a millisecond, so a reply is seldom late, and by this much at most.
constexpr std::chrono::microseconds sendsChecked(100);
// The replies read off the socket at most while it is held, so that a caller who sends meanwhile waits
// only a few microseconds for it.
constexpr std::size_t repliesPerHold = 32;
constexpr int connectionEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

std::int64_t nanoseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

}  // namespace

ClientConnection::ClientConnection(std::shared_ptr<zmq::context_t> context, const std::string& tcpEndpoint,
                                   const ConnectorSecurity& security, const Properties& properties)
    : context_(std::move(context)),
      endpoint_(tcpEndpoint),
      security_(security),
      properties_(properties),
      mailbox_(std::make_shared<Mailbox>(context_)),
      maxMessageBytes_(property::count(properties, property::maxMessageBytes)),
      warnings_(property::milliseconds(properties, property::warningInterval)) {
    // The sockets are made before the thread starts and are left to it afterwards, since a ZeroMQ
    // socket must not be used by two threads at once. A failure here also leaves no thread to
    // join.
    openSocket();
    inbox_ = mailbox_->makeInbox();
    ioThread_ = std::thread([this] { serve(); });
}

ClientConnection::~ClientConnection() {
    // The order matters: the stop message ends serve, the join makes sure that nobody else touches
    // the sockets or pending_, and only then are the remaining promises failed, without the lock.
    mailbox_->postStop();
    ioThread_.join();
    mailbox_->shut();
    for (auto& [id, pending] : pending_) {
        pending.promise.set_exception(RelayException("The client of '" + endpoint_ +
                                                     "' was closed before the reply came: whether the command "
                                                     "was executed is unknown"));
    }
}

void ClientConnection::openSocket() {
    monitor_.reset();
    dealer_.emplace(*context_, zmq::socket_type::dealer);
    dealer_->set(zmq::sockopt::linger, 0);
    dealer_->set(zmq::sockopt::sndhwm, highWaterMark);
    dealer_->set(zmq::sockopt::rcvhwm, highWaterMark);
    applySocketLimits(*dealer_, properties_);
    secure(*dealer_, security_);
    monitor_.emplace(*context_, *dealer_, connectionEvents);
    unreadMonitor_ = true;
    handshaken_ = false;
    connected_ = false;
    lostHandshakes_ = 0;
    dealer_->connect(endpoint_);
}

boost::future<std::string> ClientConnection::call(Request request, std::chrono::milliseconds replyTime,
                                                  const rr::ErrorFactory& makeInterfaceError) {
    request.id = nextId_++;
    // Kept, so that encoding a request allocates nothing.
    thread_local std::string encoded;
    encode(request, encoded);
    zmq::message_t bytes(encoded.data(), encoded.size());
    // The server drops a larger request unread, and its client would only learn of it by its time-out.
    if (bytes.size() > maxMessageBytes_) {
        return boost::make_exceptional_future<std::string>(RelayException(fmt::format(
            "The request {} of {} to '{}' is {} bytes, more than kvt.maxMessageBytes ({}); it was not sent: send "
            "less, or raise kvt.maxMessageBytes of both the client and the server",
            request.operation, request.path, endpoint_, bytes.size(), maxMessageBytes_)));
    }
    // Made before the socket is taken: a promise's state is allocated, and the connection's thread waits
    // for the socket meanwhile.
    Pending pending;
    pending.makeInterfaceError = makeInterfaceError;
    pending.replyTime = replyTime;
    boost::future<std::string> reply = pending.promise.get_future();
    bool repliesAwaited = false;
    const std::lock_guard socket(socketMutex_);
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        replyTime < Clock::time_point::max() - now ? now + replyTime : Clock::time_point::max();
    {
        const std::lock_guard lock(pendingMutex_);
        addPending(request.id, deadline, std::move(pending));
        repliesAwaited = sentPending_ != 0 || staleSocket_;
    }
    if (connected_ && unsent_.empty() && sendNow(request.id, bytes, now)) {
        // Sending may have taken the socket's signal of a reply that arrived, and the connection's thread
        // must wake by the request's deadline; a thread that is not waiting looks at both before it waits.
        uncheckedSends_ = uncheckedSends_ || repliesAwaited;
        if (awaitingNews_ && ((repliesAwaited && now + sendsChecked < plannedWake_) || deadline < plannedWake_)) {
            wakeConnectionThread();
        }
        return reply;
    }
    unsent_.emplace_back(request.id, std::move(bytes));
    wakeConnectionThread();
    return reply;
}

void ClientConnection::wakeConnectionThread() {
    if (awaitingNews_) {
        awaitingNews_ = false;
        mailbox_->postWake();
    }
}

void ClientConnection::serve() {
    // A descriptor tells only of news since its socket was last read, so each is read once first.
    bool inboxNews = true;
    while (serveOnce(inboxNews)) {
        expireRequests();
        std::array<pollfd, 3> news{};
        std::chrono::microseconds timeout(0);
        {
            const std::lock_guard socket(socketMutex_);
            news = {{{dealer_->get(zmq::sockopt::fd), POLLIN, 0},
                     {inbox_.get(zmq::sockopt::fd), POLLIN, 0},
                     {monitor_->socket().get(zmq::sockopt::fd), POLLIN, 0}}};
            if (!socketHasNews() && !unreadMonitor_) {
                const Clock::time_point now = Clock::now();
                plannedWake_ = nextWake(now);
                // This look covers the sends so far; while they go on, so do the looks.
                if (uncheckedSends_) {
                    uncheckedSends_ = false;
                    plannedWake_ = std::min(plannedWake_, now + sendsChecked);
                }
                // A deadline that passed since expireRequests() looked is due now, not in no time at all:
                // a negative time-out would wait without one.
                timeout = std::max(std::chrono::ceil<std::chrono::microseconds>(plannedWake_ - now),
                                   std::chrono::microseconds(0));
                awaitingNews_ = true;
            }
        }
        awaitNews(news, timeout);
        inboxNews = (news[1].revents & POLLIN) != 0;
        unreadMonitor_ = unreadMonitor_ || (news[2].revents & POLLIN) != 0;
    }
}

bool ClientConnection::socketHasNews() {
    const auto events = dealer_->get(zmq::sockopt::events);
    return (events & ZMQ_POLLIN) != 0 || (connected_ && !unsent_.empty() && (events & ZMQ_POLLOUT) != 0);
}

bool ClientConnection::serveOnce(bool inboxNews) {
    bool moreReplies = false;
    do {
        {
            const std::lock_guard socket(socketMutex_);
            awaitingNews_ = false;
            moreReplies = receiveReplies();
        }
        takeReplies();
    } while (moreReplies);
    {
        const std::lock_guard socket(socketMutex_);
        if (pingAnswered_) {
            pingAnswered_ = false;
            connected_ = handshaken_;
        }
        if (unreadMonitor_) {
            unreadMonitor_ = false;
            readHandshakeEvents();
        }
        takeRefusedSocket();
        sendWaitingRequests();
        renewSocketIfStale();
    }
    ended_.keepPromises();
    // The inbox, only this thread's, brings wake-ups and the order to stop.
    return !(inboxNews && Mailbox::takeStop(inbox_));
}

// ZeroMQ gives up a connection whose handshake the server refused: new requests try a new one.
void ClientConnection::takeRefusedSocket() {
    if (!refusal_.empty() && !unsent_.empty()) {
        refusal_.clear();
        openSocket();
    }
}

void ClientConnection::sendWaitingRequests() {
    if (!connected_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    while (!unsent_.empty()) {
        auto& [id, request] = unsent_.front();
        // Refused when the send queue is full: the request waits, at most for its time-out.
        if (!sendNow(id, request, now)) {
            return;
        }
        unsent_.pop_front();
    }
}

bool ClientConnection::sendNow(std::uint64_t id, zmq::message_t& request, Clock::time_point now) {
    const std::lock_guard lock(pendingMutex_);
    auto pending = pending_.find(id);
    // One that expired while it waited is not sent.
    if (pending == pending_.end()) {
        return true;
    }
    stampRequest(request.data(), nanoseconds(now.time_since_epoch()), nanoseconds(pending->second.deadline->first - now));
    if (!dealer_->send(request, zmq::send_flags::dontwait)) {
        return false;
    }
    pending->second.sent = true;
    ++sentPending_;
    return true;
}

bool ClientConnection::receiveReplies() {
    received_.clear();
    while (received_.size() < repliesPerHold) {
        Received& message = received_.emplace_back();
        if (!dealer_->recv(message.firstFrame, zmq::recv_flags::dontwait)) {
            received_.pop_back();
            return false;
        }
        for (bool more = message.firstFrame.more(); more && dealer_->recv(otherFrame_, zmq::recv_flags::dontwait);
             more = otherFrame_.more()) {
            ++message.frames;
        }
    }
    return true;
}

void ClientConnection::takeReplies() {
    decoded_.clear();
    for (const Received& message : received_) {
        try {
            if (message.frames != 1) {
                throw MalformedMessage(
                    fmt::format("Malformed message: {} frames, kvt replies have one", message.frames));
            }
            Reply reply = decodeReply(message.firstFrame.to_string_view());
            if (reply.id == 0) {
                pingAnswered_ = true;
            } else {
                decoded_.push_back(std::move(reply));
            }
        } catch (const MalformedMessage& error) {
            warnings_.warn(endpoint_, fmt::format("Dropped a reply from '{}': {}", endpoint_, error.what()));
        }
    }
    // The requests of the whole batch in one hold, as a caller who sends meanwhile takes the same mutex.
    {
        const std::lock_guard lock(pendingMutex_);
        for (Reply& reply : decoded_) {
            if (std::optional<Pending> pending = takePending(reply.id)) {
                ended_.replied.emplace_back(std::move(*pending), std::move(reply));
            }
        }
    }
    ended_.keepPromises();
}

void ClientConnection::Ended::keepPromises() {
    for (auto& [pending, reply] : replied) {
        complete(pending, reply);
    }
    for (auto& [pending, reason] : refused) {
        pending.promise.set_exception(AccessRefused(reason + "; the request was not sent"));
    }
    replied.clear();
    refused.clear();
}

void ClientConnection::readHandshakeEvents() {
    for (const SocketEvent& event : monitor_->read()) {
        switch (event.event) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            handshaken_ = true;
            lostHandshakes_ = 0;
            refusal_.clear();
            dealer_->send(zmq::buffer(encode(Ping{nanoseconds(Clock::now().time_since_epoch())})),
                          zmq::send_flags::dontwait);
            continue;
        case ZMQ_EVENT_DISCONNECTED:
            handshaken_ = false;
            connected_ = false;
            continue;
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            refusal_ = fmt::format("The server at '{}' refused this client's key {} ('{}'), which is not on its "
                                   "allow-list (status {}): ask its operator to add this client's .pub line",
                                   endpoint_, security_.keys->publicKey.key, security_.keys->publicKey.name,
                                   event.value);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            refusal_ = event.value != ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH
                           ? fmt::format("The security handshake with '{}' failed (ZeroMQ protocol error {:#x})",
                                         endpoint_, event.value)
                       : security_.keys
                           ? fmt::format("The server at '{}' serves plain text, and this client asks for CURVE", endpoint_)
                           : fmt::format("The server at '{}' asks for CURVE: give this client a key pair the server "
                                         "allows (kvt.curve.secretKeyFile) and the server's public key "
                                         "(kvt.curve.serverKey)",
                                         endpoint_);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            // In plain text this is a connection lost during the handshake, which the next attempt mends,
            // unless every attempt ends so: a server that asks for CURVE may close the connection before
            // this client has read why.
            if (!security_.keys) {
                if (++lostHandshakes_ < lostHandshakesBeforeRefusal) {
                    continue;
                }
                refusal_ = fmt::format("The server at '{}' closed the connection during the handshake {} times in a "
                                       "row: it most likely asks for CURVE: give this client a key pair the server "
                                       "allows (kvt.curve.secretKeyFile) and the server's public key "
                                       "(kvt.curve.serverKey)",
                                       endpoint_, lostHandshakes_);
                break;
            }
            refusal_ = fmt::format("The server at '{}' closed the connection during the CURVE handshake: "
                                   "kvt.curve.serverKey {} is not its public key, or it does not use CURVE",
                                   endpoint_, security_.serverKey);
            break;
        default:
            continue;
        }
        failWaitingRequests(refusal_);
    }
}

void ClientConnection::failWaitingRequests(const std::string& reason) {
    const std::lock_guard lock(pendingMutex_);
    for (auto& [id, request] : unsent_) {
        auto found = pending_.find(id);
        if (found != pending_.end()) {
            deadlines_.erase(found->second.deadline);
            ended_.refused.emplace_back(std::move(found->second), reason);
            pending_.erase(found);
        }
    }
    unsent_.clear();
}

void ClientConnection::addPending(std::uint64_t id, Clock::time_point deadline, Pending&& pending) {
    Deadlines::iterator due;
    if (spareDeadlines_.empty()) {
        due = deadlines_.emplace(deadline, id);
    } else {
        Deadlines::node_type node = std::move(spareDeadlines_.back());
        spareDeadlines_.pop_back();
        node.key() = deadline;
        node.mapped() = id;
        due = deadlines_.insert(std::move(node));
    }
    pending.deadline = due;
    if (spareRequests_.empty()) {
        pending_.try_emplace(id, std::move(pending));
        return;
    }
    PendingRequests::node_type node = std::move(spareRequests_.back());
    spareRequests_.pop_back();
    node.key() = id;
    node.mapped() = std::move(pending);
    pending_.insert(std::move(node));
}

std::optional<ClientConnection::Pending> ClientConnection::takePending(std::uint64_t id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        return std::nullopt;
    }
    PendingRequests::node_type node = pending_.extract(found);
    Pending pending = std::move(node.mapped());
    keepSpare(spareRequests_, std::move(node));
    keepSpare(spareDeadlines_, deadlines_.extract(pending.deadline));
    if (pending.sent) {
        --sentPending_;
    }
    return pending;
}

void ClientConnection::complete(Pending& pending, const Reply& reply) {
    switch (reply.status) {
    case ReplyStatus::ok:
        pending.promise.set_value(reply.text);
        break;
    case ReplyStatus::interfaceError:
        // The factory given to call turns the text into the exception type of the caller's
        // interface.
        pending.promise.set_exception(pending.makeInterfaceError(reply.text));
        break;
    case ReplyStatus::middlewareError:
    case ReplyStatus::expired:
        pending.promise.set_exception(RelayException(reply.text));
        break;
    case ReplyStatus::busy:
        pending.promise.set_exception(ServerBusy(reply.text));
        break;
    }
}

void ClientConnection::expireRequests() {
    std::vector<Pending> expired;
    {
        const std::lock_guard lock(pendingMutex_);
        const Clock::time_point now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            auto found = pending_.find(deadlines_.begin()->second);
            // Used without a check: both maps gain and lose their entries together under the lock,
            // so each deadline has its pending request.
            if (found->second.sent) {
                --sentPending_;
                // A sent request without a reply may mean a dead connection that ZeroMQ has not
                // noticed, so the socket is marked for renewal.
                staleSocket_ = true;
            }
            expired.push_back(std::move(found->second));
            pending_.erase(found);
            deadlines_.erase(deadlines_.begin());
        }
    }
    for (Pending& pending : expired) {
        // Only the first message leaves open whether the command was executed; the other two tell
        // the caller that it was never sent.
        pending.promise.set_exception(ReplyTimeout(
            pending.sent ? fmt::format("No reply from '{}' within the reply time of {} ms", endpoint_,
                                       pending.replyTime.count())
                         : handshaken_
                             ? fmt::format("The server at '{}' accepted the connection but did not answer its first "
                                           "message within the reply time of {} ms: it is not serving (stopped or "
                                           "busy), or it speaks an older version of the kvt wire format; the request "
                                           "was not sent",
                                           endpoint_, pending.replyTime.count())
                             : fmt::format("No connection to '{}' within the reply time of {} ms; the request was not "
                                           "sent",
                                           endpoint_, pending.replyTime.count())));
    }
}

void ClientConnection::renewSocketIfStale() {
    {
        const std::lock_guard lock(pendingMutex_);
        // Replies to sent requests arrive on the old socket, so it is kept until none is awaited.
        // If one of two sent requests times out after 1 s and the other is answered after 3 s, the
        // renewal waits for the second. Unsent requests are kept outside the socket and survive
        // it.
        if (!staleSocket_ || sentPending_ != 0) {
            return;
        }
        staleSocket_ = false;
    }
    LOG4CPLUS_DEBUG(logger(), fmt::format("Connecting to '{}' anew after a request timed out", endpoint_));
    openSocket();
}

ClientConnection::Clock::time_point ClientConnection::nextWake(Clock::time_point now) {
    const std::lock_guard lock(pendingMutex_);
    const Clock::time_point idle = now + idleWake;
    return deadlines_.empty() ? idle : std::min(deadlines_.begin()->first, idle);
}

}  // namespace orka::relay::kvt
