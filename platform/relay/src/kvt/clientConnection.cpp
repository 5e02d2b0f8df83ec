#include "kvt/clientConnection.hpp"

#include "kvt/logger.hpp"

#include <orka/relay/errors.hpp>
#include <orka/relay/wireCodec.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>

namespace orka::relay::kvt {

namespace {

constexpr int highWaterMark = 100'000;
const std::string stopOrder = "stop";

}  // namespace

ClientConnection::ClientConnection(std::shared_ptr<zmq::context_t> context, const std::string& tcpEndpoint)
    : context_(std::move(context)),
      endpoint_(tcpEndpoint),
      dealer_(*context_, zmq::socket_type::dealer),
      mailbox_(std::make_shared<Mailbox>(context_)) {
    dealer_.set(zmq::sockopt::linger, 0);
    dealer_.set(zmq::sockopt::sndhwm, highWaterMark);
    dealer_.set(zmq::sockopt::rcvhwm, highWaterMark);
    dealer_.connect(tcpEndpoint);
    inbox_ = mailbox_->makeInbox();
    ioThread_ = std::thread([this] { serve(); });
}

ClientConnection::~ClientConnection() {
    std::vector<zmq::message_t> frames;
    frames.emplace_back(stopOrder);
    mailbox_->post(std::move(frames));
    ioThread_.join();
    mailbox_->shut();
    for (auto& [id, pending] : pending_) {
        pending.promise.set_exception(RelayException("The client of '" + endpoint_ + "' was closed before the reply came"));
    }
}

boost::future<std::string> ClientConnection::call(Request request, std::chrono::milliseconds replyTime,
                                                  const rr::ErrorFactory& makeInterfaceError) {
    request.id = nextId_++;
    boost::future<std::string> reply;
    {
        const std::lock_guard lock(pendingMutex_);
        Pending& pending = pending_[request.id];
        pending.makeInterfaceError = makeInterfaceError;
        pending.deadline = deadlines_.emplace(Clock::now() + replyTime, request.id);
        reply = pending.promise.get_future();
    }
    std::vector<zmq::message_t> frames;
    frames.emplace_back(encode(request));
    mailbox_->post(std::move(frames));
    return reply;
}

void ClientConnection::serve() {
    std::array<zmq::pollitem_t, 2> items{{{dealer_.handle(), 0, ZMQ_POLLIN, 0}, {inbox_.handle(), 0, ZMQ_POLLIN, 0}}};
    bool serving = true;
    while (serving) {
        zmq::poll(items.data(), items.size(), std::chrono::milliseconds(millisecondsToNextDeadline()));
        if (items[0].revents & ZMQ_POLLIN) {
            receiveReplies();
        }
        if (items[1].revents & ZMQ_POLLIN) {
            serving = sendPostedRequests();
        }
        expireRequests();
    }
}

bool ClientConnection::sendPostedRequests() {
    zmq::message_t request;
    while (inbox_.recv(request, zmq::recv_flags::dontwait)) {
        if (request.to_string_view() == stopOrder) {
            return false;
        }
        // The DEALER socket queues while the server is unreachable; the reply time bounds the wait.
        if (!dealer_.send(request, zmq::send_flags::dontwait)) {
            LOG4CPLUS_WARN(logger(), fmt::format("The send queue to '{}' is full; a request waits for its time-out", endpoint_));
        }
    }
    return true;
}

void ClientConnection::receiveReplies() {
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(dealer_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        try {
            if (frames.size() != 1) {
                throw MalformedMessage(fmt::format("Malformed message: {} frames, kvt replies have one", frames.size()));
            }
            Reply reply = decodeReply(frames[0].to_string_view());
            if (std::optional<Pending> pending = takePending(reply.id)) {
                complete(*pending, reply);
            }
        } catch (const MalformedMessage& error) {
            LOG4CPLUS_WARN(logger(), fmt::format("Dropped a reply from '{}': {}", endpoint_, error.what()));
        }
        frames.clear();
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
        pending.promise.set_exception(RelayException(reply.text));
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
            expired.push_back(std::move(found->second));
            pending_.erase(found);
            deadlines_.erase(deadlines_.begin());
        }
    }
    for (Pending& pending : expired) {
        pending.promise.set_exception(ReplyTimeout("No reply from '" + endpoint_ + "' within the reply time"));
    }
}

int ClientConnection::millisecondsToNextDeadline() {
    const std::lock_guard lock(pendingMutex_);
    if (deadlines_.empty()) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

}  // namespace orka::relay::kvt
