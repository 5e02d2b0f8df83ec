#include "kvt/clientConnection.hpp"

#include "kvt/logger.hpp"
#include "kvt/polling.hpp"
#include "kvt/properties.hpp"

#include <orka/relay/errors.hpp>
#include <orka/relay/wireCodec.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

namespace orka::relay::kvt {

namespace {

constexpr int highWaterMark = 100'000;
// Handshakes in plain text that end with no reason given, one after the other, before requests fail.
constexpr int lostHandshakesBeforeRefusal = 3;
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
    openSocket();
    inbox_ = mailbox_->makeInbox();
    ioThread_ = std::thread([this] { serve(); });
}

ClientConnection::~ClientConnection() {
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
    handshaken_ = false;
    connected_ = false;
    lostHandshakes_ = 0;
    dealer_->connect(endpoint_);
}

boost::future<std::string> ClientConnection::call(Request request, std::chrono::milliseconds replyTime,
                                                  const rr::ErrorFactory& makeInterfaceError) {
    request.id = nextId_++;
    std::string bytes = encode(request);
    // The server drops a larger request unread, and its client would only learn of it by its time-out.
    if (bytes.size() > maxMessageBytes_) {
        return boost::make_exceptional_future<std::string>(RelayException(fmt::format(
            "The request {} of {} to '{}' is {} bytes, more than kvt.maxMessageBytes ({}); it was not sent: send "
            "less, or raise kvt.maxMessageBytes of both the client and the server",
            request.operation, request.path, endpoint_, bytes.size(), maxMessageBytes_)));
    }
    boost::future<std::string> reply;
    {
        const std::lock_guard lock(pendingMutex_);
        Pending& pending = pending_[request.id];
        pending.makeInterfaceError = makeInterfaceError;
        pending.replyTime = replyTime;
        const Clock::time_point now = Clock::now();
        pending.deadline = deadlines_.emplace(replyTime < Clock::time_point::max() - now ? now + replyTime
                                                                                          : Clock::time_point::max(),
                                              request.id);
        reply = pending.promise.get_future();
    }
    std::vector<zmq::message_t> frames;
    frames.reserve(2);
    frames.emplace_back(&request.id, sizeof request.id);
    frames.emplace_back(bytes);
    mailbox_->post(std::move(frames));
    return reply;
}

void ClientConnection::serve() {
    bool serving = true;
    while (serving) {
        const auto dealerEvents = static_cast<short>(ZMQ_POLLIN | (connected_ && !unsent_.empty() ? ZMQ_POLLOUT : 0));
        std::array<zmq::pollitem_t, 3> items{{{dealer_->handle(), 0, dealerEvents, 0},
                                              {inbox_.handle(), 0, ZMQ_POLLIN, 0},
                                              {monitor_->socket().handle(), 0, ZMQ_POLLIN, 0}}};
        pollSockets(items, std::chrono::milliseconds(millisecondsToNextDeadline()));
        if (items[0].revents & ZMQ_POLLIN) {
            receiveReplies();
        }
        if (items[2].revents & ZMQ_POLLIN) {
            readHandshakeEvents();
        }
        if (items[1].revents & ZMQ_POLLIN) {
            serving = takePostedRequests();
        }
        sendWaitingRequests();
        expireRequests();
        renewSocketIfStale();
    }
}

bool ClientConnection::takePostedRequests() {
    std::vector<zmq::message_t>& frames = receivedFrames_;
    frames.clear();
    while (zmq::recv_multipart(inbox_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        if (Mailbox::isStop(frames)) {
            return false;
        }
        std::uint64_t id = 0;
        std::memcpy(&id, frames[0].data(), sizeof id);
        unsent_.emplace_back(id, std::move(frames[1]));
        frames.clear();
    }
    // ZeroMQ gives up a connection whose handshake the server refused: new requests try a new one.
    if (!refusal_.empty() && !unsent_.empty()) {
        refusal_.clear();
        openSocket();
    }
    return true;
}

void ClientConnection::sendWaitingRequests() {
    if (!connected_ || unsent_.empty()) {
        return;
    }
    // Locked once for the whole batch: the callers' threads take the lock for every request they add.
    const std::lock_guard lock(pendingMutex_);
    const Clock::time_point now = Clock::now();
    while (!unsent_.empty()) {
        auto& [id, request] = unsent_.front();
        auto pending = pending_.find(id);
        if (pending != pending_.end()) {
            stampRequest(request.data(), nanoseconds(now.time_since_epoch()),
                         nanoseconds(pending->second.deadline->first - now));
            // Refused when the send queue is full: the request waits, at most for its time-out.
            if (!dealer_->send(request, zmq::send_flags::dontwait)) {
                return;
            }
            pending->second.sent = true;
            ++sentPending_;
        }
        unsent_.pop_front();
    }
}

void ClientConnection::receiveReplies() {
    std::vector<zmq::message_t>& frames = receivedFrames_;
    frames.clear();
    while (zmq::recv_multipart(*dealer_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        try {
            if (frames.size() != 1) {
                throw MalformedMessage(fmt::format("Malformed message: {} frames, kvt replies have one", frames.size()));
            }
            Reply reply = decodeReply(frames[0].to_string_view());
            if (reply.id == 0) {
                connected_ = handshaken_;
            } else if (std::optional<Pending> pending = takePending(reply.id)) {
                complete(*pending, reply);
            }
        } catch (const MalformedMessage& error) {
            warnings_.warn(endpoint_, fmt::format("Dropped a reply from '{}': {}", endpoint_, error.what()));
        }
        frames.clear();
    }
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
    std::vector<Pending> refused;
    {
        const std::lock_guard lock(pendingMutex_);
        for (auto& [id, request] : unsent_) {
            auto found = pending_.find(id);
            if (found != pending_.end()) {
                deadlines_.erase(found->second.deadline);
                refused.push_back(std::move(found->second));
                pending_.erase(found);
            }
        }
    }
    unsent_.clear();
    for (Pending& pending : refused) {
        pending.promise.set_exception(AccessRefused(reason + "; the request was not sent"));
    }
}

std::optional<ClientConnection::Pending> ClientConnection::takePending(std::uint64_t id) {
    const std::lock_guard lock(pendingMutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        return std::nullopt;
    }
    Pending pending = std::move(found->second);
    deadlines_.erase(pending.deadline);
    pending_.erase(found);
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
            if (found->second.sent) {
                --sentPending_;
                staleSocket_ = true;
            }
            expired.push_back(std::move(found->second));
            pending_.erase(found);
            deadlines_.erase(deadlines_.begin());
        }
    }
    for (Pending& pending : expired) {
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
        if (!staleSocket_ || sentPending_ != 0) {
            return;
        }
        staleSocket_ = false;
    }
    LOG4CPLUS_DEBUG(logger(), fmt::format("Connecting to '{}' anew after a request timed out", endpoint_));
    openSocket();
}

int ClientConnection::millisecondsToNextDeadline() {
    const std::lock_guard lock(pendingMutex_);
    if (deadlines_.empty()) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace orka::relay::kvt
