#include "kvt/zapHandler.hpp"

#include "kvt/endpoint.hpp"
#include "kvt/logger.hpp"
#include "kvt/polling.hpp"

#include <orka/relay/relayException.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>

namespace orka::relay::kvt {

namespace {

const std::string zapEndpoint = "inproc://zeromq.zap.01";
const std::string stopOrder = "stop";

std::string z85(const zmq::message_t& binaryKey) {
    std::array<char, 41> text{};
    if (binaryKey.size() != 32 ||
        zmq_z85_encode(text.data(), static_cast<const std::uint8_t*>(binaryKey.data()), binaryKey.size()) == nullptr) {
        return {};
    }
    return text.data();
}

}  // namespace

ZapHandler::ZapHandler(std::shared_ptr<zmq::context_t> context, std::chrono::milliseconds warningInterval)
    : context_(std::move(context)),
      handler_(*context_, zmq::socket_type::rep),
      mailbox_(context_),
      warnings_(warningInterval) {
    handler_.set(zmq::sockopt::linger, 0);
    try {
        handler_.bind(zapEndpoint);
    } catch (const zmq::error_t& error) {
        throw RelayException(std::string("Cannot start the CURVE authentication of the middleware: ") + error.what());
    }
    inbox_ = mailbox_.makeInbox();
    thread_ = std::thread([this] { serve(); });
}

ZapHandler::~ZapHandler() {
    std::vector<zmq::message_t> frames;
    frames.emplace_back(stopOrder);
    mailbox_.post(std::move(frames));
    thread_.join();
}

std::string ZapHandler::admit(std::map<std::string, std::string> allowed, const std::string& listener,
                              const std::string& allowListFile) {
    const std::lock_guard lock(mutex_);
    std::string domain = "kvt-" + std::to_string(nextDomain_++);
    listeners_[domain] = Listener{std::move(allowed), listener, allowListFile};
    return domain;
}

void ZapHandler::describe(const std::string& domain, const std::string& listener) {
    const std::lock_guard lock(mutex_);
    listeners_.at(domain).description = listener;
}

void ZapHandler::forget(const std::string& domain) {
    const std::lock_guard lock(mutex_);
    listeners_.erase(domain);
}

void ZapHandler::serve() {
    std::array<zmq::pollitem_t, 2> items{{{handler_.handle(), 0, ZMQ_POLLIN, 0}, {inbox_.handle(), 0, ZMQ_POLLIN, 0}}};
    for (;;) {
        pollSockets(items, std::chrono::milliseconds(-1));
        if (items[1].revents & ZMQ_POLLIN) {
            return;
        }
        std::vector<zmq::message_t> request;
        while (zmq::recv_multipart(handler_, std::back_inserter(request), zmq::recv_flags::dontwait)) {
            answer(request);
            request.clear();
        }
    }
}

// A ZAP request: version, request id, domain, address, routing id, mechanism, credentials. The
// reply: version, request id, status code, status text, user id (the key's name), metadata.
void ZapHandler::answer(std::vector<zmq::message_t>& request) {
    std::string name;
    if (request.size() == 7) {
        name = check(request[2].to_string(), unmapped(request[3].to_string()), request[5].to_string(),
                     z85(request[6]));
    }
    const bool allowed = !name.empty();
    std::array<zmq::const_buffer, 6> reply{zmq::str_buffer("1.0"),
                                           zmq::buffer(request.size() > 1 ? request[1].data() : nullptr,
                                                       request.size() > 1 ? request[1].size() : 0),
                                           allowed ? zmq::str_buffer("200") : zmq::str_buffer("400"),
                                           allowed ? zmq::str_buffer("OK") : zmq::str_buffer("key not allowed"),
                                           zmq::buffer(name),
                                           zmq::const_buffer()};
    zmq::send_multipart(handler_, reply);
}

std::string ZapHandler::check(const std::string& domain, const std::string& address, const std::string& mechanism,
                              const std::string& key) {
    const std::lock_guard lock(mutex_);
    auto listener = listeners_.find(domain);
    if (listener == listeners_.end() || mechanism != "CURVE" || key.empty()) {
        warnings_.warn(address, fmt::format("Refused a {} client from {}: no CURVE listener of this process has the "
                                            "authentication domain '{}'",
                                            mechanism, address, domain));
        return {};
    }
    auto allowed = listener->second.allowed.find(key);
    if (allowed == listener->second.allowed.end()) {
        warnings_.warn(address, fmt::format("Refused a client from {} at '{}': its key {} is not on the allow-list {}",
                                            address, listener->second.description, key,
                                            listener->second.allowListFile));
        return {};
    }
    LOG4CPLUS_DEBUG(logger(), fmt::format("Let '{}' in from {} at '{}'", allowed->second, address,
                                          listener->second.description));
    return allowed->second;
}

}  // namespace orka::relay::kvt
