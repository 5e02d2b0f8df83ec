#include "kvt/server.hpp"

#include "kvt/endpoint.hpp"
#include "kvt/logger.hpp"

#include <orka/relay/wireCodec.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>

namespace orka::relay::kvt {

namespace {

constexpr int highWaterMark = 100'000;

// Frames posted to the serving thread: a reply for a client, or the order to stop serving.
const std::string replyOrder = "reply";
const std::string stopOrder = "stop";

// The server whose run() the current thread is in: a reply completed there is sent at once.
thread_local Server* servingServer = nullptr;

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::exception_ptr& wrapped) {
        // What boost::promise::set_exception makes of a std::exception_ptr handed to it.
        return describe(wrapped);
    } catch (...) {
        return "the service failed with an exception of unknown type";
    }
}

}  // namespace

Server::Server(std::shared_ptr<zmq::context_t> context, const network::uri& uri)
    : context_(std::move(context)),
      router_(*context_, zmq::socket_type::router),
      uri_(uri),
      mailbox_(std::make_shared<Mailbox>(context_)) {
    Endpoint endpoint = endpointOf(uri, "kvt.rr");
    router_.set(zmq::sockopt::linger, 0);
    router_.set(zmq::sockopt::sndhwm, highWaterMark);
    router_.set(zmq::sockopt::rcvhwm, highWaterMark);
    bindTo(router_, endpoint, uri);
    uri_ = withBoundPort(uri, router_);
    inbox_ = mailbox_->makeInbox();
}

Server::~Server() { mailbox_->shut(); }

void Server::registerService(const std::string& path, std::shared_ptr<rr::Service> service) {
    const std::lock_guard lock(servicesMutex_);
    if (!services_.emplace(path, std::move(service)).second) {
        throw RelayException("The server at '" + uri_.string() + "' has a service at '" + path + "' already");
    }
}

std::shared_ptr<rr::Service> Server::findService(const std::string& path) {
    const std::lock_guard lock(servicesMutex_);
    auto found = services_.find(path);
    return found == services_.end() ? nullptr : found->second;
}

void Server::run() {
    servingServer = this;
    std::array<zmq::pollitem_t, 2> items{{{router_.handle(), 0, ZMQ_POLLIN, 0}, {inbox_.handle(), 0, ZMQ_POLLIN, 0}}};
    bool serving = true;
    while (serving) {
        zmq::poll(items.data(), items.size(), std::chrono::milliseconds(-1));
        if (items[0].revents & ZMQ_POLLIN) {
            receiveRequests();
        }
        if (items[1].revents & ZMQ_POLLIN) {
            serving = forwardLaterReplies();
        }
    }
    servingServer = nullptr;
}

void Server::close() {
    std::vector<zmq::message_t> frames;
    frames.emplace_back(stopOrder);
    mailbox_->post(std::move(frames));
}

void Server::receiveRequests() {
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        // A kvt client sends one frame, to which the ROUTER socket prepends the client's identity.
        if (frames.size() != 2) {
            LOG4CPLUS_WARN(logger(), fmt::format("Dropped a request of {} frames at '{}'; kvt requests have one",
                                                 frames.size() - 1, uri_.string()));
        } else {
            try {
                dispatch(frames[0], decodeRequest(frames[1].to_string_view()));
            } catch (const MalformedMessage& error) {
                LOG4CPLUS_WARN(logger(), fmt::format("Dropped a request at '{}': {}", uri_.string(), error.what()));
            }
        }
        frames.clear();
    }
}

void Server::dispatch(zmq::message_t& client, const Request& request) {
    std::shared_ptr<rr::Service> service = findService(request.path);
    if (!service) {
        answer(client, Reply{request.id, ReplyStatus::middlewareError,
                             "No service at '" + request.path + "' of the server '" + uri_.string() + "'"});
        return;
    }
    boost::future<std::string> result;
    try {
        result = service->invoke(request.operation, request.argument);
    } catch (const std::exception& error) {
        answer(client, Reply{request.id, ReplyStatus::middlewareError, error.what()});
        return;
    }
    if (!result.valid()) {
        answer(client, Reply{request.id, ReplyStatus::interfaceError, "The service '" + request.path +
                                                                          "' gave no reply to '" + request.operation + "'"});
        return;
    }
    result.then(boost::launch::sync, [this, client = zmq::message_t(client.data(), client.size()),
                                      mailbox = mailbox_, id = request.id](boost::future<std::string> done) mutable {
        Reply reply{id, ReplyStatus::ok, {}};
        try {
            reply.text = done.get();
        } catch (...) {
            reply.status = ReplyStatus::interfaceError;
            reply.text = describe(std::current_exception());
        }
        if (servingServer == this) {
            answer(client, reply);
            return;
        }
        std::vector<zmq::message_t> frames;
        frames.emplace_back(replyOrder);
        frames.push_back(std::move(client));
        frames.emplace_back(encode(reply));
        mailbox->post(std::move(frames));
    });
}

void Server::answer(zmq::message_t& client, const Reply& reply) {
    const std::string bytes = encode(reply);
    std::array<zmq::const_buffer, 2> frames{zmq::buffer(client.data(), client.size()), zmq::buffer(bytes)};
    // A client that went away is no error: the ROUTER socket drops what it cannot route.
    zmq::send_multipart(router_, frames, zmq::send_flags::dontwait);
}

bool Server::forwardLaterReplies() {
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(inbox_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        if (frames.front().to_string_view() == stopOrder) {
            return false;
        }
        std::array<zmq::const_buffer, 2> reply{zmq::buffer(frames[1].data(), frames[1].size()),
                                               zmq::buffer(frames[2].data(), frames[2].size())};
        zmq::send_multipart(router_, reply, zmq::send_flags::dontwait);
        frames.clear();
    }
    return true;
}

}  // namespace orka::relay::kvt
