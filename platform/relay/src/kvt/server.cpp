/*
 * Serves requests on the one thread that is in run(), which polls the ROUTER socket, the inbox of
 * the mailbox and the socket monitor. A request passes through admit() into the queue, from there
 * through serveWaiting() and dispatch() to its service, and its reply is held until
 * sendWaitingReplies() gives it to the socket. An operation that completes on another thread posts
 * its reply to the mailbox, and forwardLaterReplies() brings it back to the serving thread, so
 * that the socket and the queue need no lock. The constructor binds the socket, run() serves until
 * close() posts a stop, and run() must have returned before the server is destroyed.
 */
#include "kvt/server.hpp"

#include "kvt/auditFile.hpp"
#include "kvt/endpoint.hpp"
#include "kvt/logger.hpp"
#include "kvt/polling.hpp"
#include "kvt/properties.hpp"

#include <orka/relay/wireCodec.hpp>

#include <zmq_addon.hpp>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

namespace orka::relay::kvt {

namespace {

// ZeroMQ keeps at most this many requests per connection before TCP pushes back on the client, and
// this many replies for a client that does not read them before it drops them.
constexpr int receiveHighWaterMark = 10'000;
constexpr int sendHighWaterMark = 10'000;
// How long closing waits for replies not yet sent.
constexpr std::chrono::milliseconds closingLinger(1'000);
// Requests taken from the socket in one go before the queue is served again.
constexpr int receiveBatch = 1'000;

// The server whose run() the current thread is in: a reply completed there is sent at once.
thread_local Server* servingServer = nullptr;

// `failure` must not be null, since rethrowing a null pointer is undefined. A wrapped exception is
// unwrapped by recursion until its own text, or the fallback text, is reached.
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

// Expects a future that is ready: get() would otherwise block the calling thread. Whatever
// exception the future holds becomes an interfaceError reply with its text, so nothing is thrown
// to the caller for a failed operation.
Reply replyOf(std::uint64_t id, boost::future<std::string>& done) {
    Reply reply{id, ReplyStatus::ok, {}};
    try {
        reply.text = done.get();
    } catch (...) {
        reply.status = ReplyStatus::interfaceError;
        reply.text = describe(std::current_exception());
    }
    return reply;
}

// A property ZeroMQ attached to a received message, empty when it has none.
std::string metadata(const zmq::message_t& message, const char* name) {
    // The text belongs to the message and goes with it, hence the copy.
    const char* value = zmq_msg_gets(message.handle(), name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string peerAddress(const zmq::message_t& message) {
    const char* address = zmq_msg_gets(message.handle(), "Peer-Address");
    return address == nullptr ? std::string() : unmapped(address);
}

audit::Client who(const RequestQueue::Entry& entry) { return {entry.user, entry.address}; }

// Appends "'operator' from 10.0.0.7 calls Exit of /cam1/StdCmds at 'kvt.rr://...'" to `line`, each
// text of the client escaped.
void appendCommandOf(std::string& line, const RequestQueue::Entry& entry, const std::string& server) {
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("{} calls {} of {} at '{}'"), who(entry),
                   audit::escaped(entry.request.operation), audit::escaped(entry.request.path), server);
}

// For the paths that refuse a request; dispatch() appends to auditLine_ instead and so reuses its
// memory.
std::string commandOf(const RequestQueue::Entry& entry, const std::string& server) {
    std::string line;
    appendCommandOf(line, entry, server);
    return line;
}

}  // namespace

Server::Server(std::shared_ptr<zmq::context_t> context, const network::uri& uri, const std::vector<std::string>& addresses,
               const Properties& properties, const ListenerSecurity& security, std::shared_ptr<ZapHandler> zap)
    : context_(std::move(context)),
      zap_(std::move(zap)),
      router_(*context_, zmq::socket_type::router),
      uri_(uri),
      mailbox_(std::make_shared<Mailbox>(context_)),
      queue_(RequestQueue::Limits{property::count(properties, property::clientQueueLength),
                                  property::count(properties, property::clientRequestsInService),
                                  property::count(properties, property::queueBytes)}),
      maxMessageBytes_(property::count(properties, property::maxMessageBytes)),
      warnings_(property::milliseconds(properties, property::warningInterval)),
      // Idle connections cost a server little and are dropped after the handshake time-out, so their
      // number is not bounded: a full server would lock allowed clients out.
      gate_({property::count(properties, property::connectionsPerSecond), std::numeric_limits<std::size_t>::max()},
            property::milliseconds(properties, property::warningInterval)),
      servingPolicies_(property::servingThreadPolicies(properties)) {
    // Checked before the socket is bound, so that a server that cannot run as configured never
    // accepts a connection.
    property::checkPlacement(servingPolicies_, "The server at '" + uri.string() + "' cannot place its serving thread as " +
                                                   property::serverCpus + " and " + property::serverPriority + " ask");
    // ZeroMQ applies most options to later binds only, so they are all set before bindTo(). With a
    // linger of 0, closing discards what is unsent; the destructor raises it to closingLinger.
    router_.set(zmq::sockopt::linger, 0);
    router_.set(zmq::sockopt::sndhwm, sendHighWaterMark);
    router_.set(zmq::sockopt::rcvhwm, receiveHighWaterMark);
    // Must come before maxmsgsize is set below, which replaces the limit set here. With
    // kvt.maxMessageBytes at 1000, a message of 1500 bytes reaches acceptable() and is answered,
    // while one of 2001 bytes costs the client its connection.
    applySocketLimits(router_, properties);
    // A request up to twice the limit is still read, so that its client is told why it is refused;
    // ZeroMQ closes the connection of a larger one unread.
    router_.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(2 * maxMessageBytes_));
    // In plain text zapDomain_ and publicKey_ stay empty, and the other methods tell the two modes
    // apart by that. With keys, `zap` must not be null.
    if (security.keys) {
        zapDomain_ = zap_->admit(security.allowed, uri.string(), security.allowListFile);
        publicKey_ = security.keys->publicKey.key;
    }
    secure(router_, security, zapDomain_);
    // Attached before the bind, so that the events of the first connections are not missed. The
    // two handshake failures are added for the warnings of watchConnections(); the rest is what
    // the gate asks for.
    monitor_.emplace(*context_, router_,
                     ConnectionGate::events | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
    // From here on uri_ is what bindTo() returned, so the texts that name the server to clients
    // and in the log are made after it.
    uri_ = bindTo(router_, addresses, uri);
    newerVersionText_ = fmt::format("The server at '{}' speaks a newer version of the kvt wire format: update this "
                                    "client's zorix libraries to talk to it",
                                    uri_.string());
    gate_.describe(uri_.string());
    if (!zapDomain_.empty()) {
        zap_->describe(zapDomain_, uri_.string());
    }
    inbox_ = mailbox_->makeInbox();
}

// Uses the socket from the destroying thread, which is allowed only once run() has returned: a
// ZeroMQ socket must not be used by two threads at a time.
Server::~Server() {
    // The last replies, such as the answer to a command that ends the process, still go out.
    router_.set(zmq::sockopt::linger, static_cast<int>(closingLinger.count()));
    // The continuations of operations still running share ownership of the mailbox, so they can
    // reach it after the server is gone.
    mailbox_->shut();
    if (!zapDomain_.empty()) {
        zap_->forget(zapDomain_);
    }
}

// What a client has to be given to connect here: the public key under CURVE, nothing in plain
// text.
Properties Server::getClientProperties() const {
    return publicKey_.empty() ? Properties{} : Properties{{property::serverKey, publicKey_}};
}

// May be called while another thread is in run(), since the lock covers the lookup too. For a path
// already taken it throws, and the first service stays in place.
void Server::registerService(const std::string& path, std::shared_ptr<rr::Service> service) {
    const std::lock_guard lock(servicesMutex_);
    if (!services_.emplace(path, std::move(service)).second) {
        throw RelayException("The server at '" + uri_.string() + "' has a service at '" + path + "' already");
    }
}

// Returns a shared pointer and gives up the lock before the service is invoked: the service stays
// alive during the call, and may itself register another one without a deadlock.
std::shared_ptr<rr::Service> Server::findService(const std::string& path) {
    const std::lock_guard lock(servicesMutex_);
    auto found = services_.find(path);
    return found == services_.end() ? nullptr : found->second;
}

void Server::run() {
    affine::PlaceCurrentThread("kvt serving", servingPolicies_);
    // Continuations compare this with their server to learn whether they may use its socket and
    // queue directly.
    servingServer = this;
    heldLines_.emplace();
    // The loop below relies on this order: requests, later replies, connection events.
    std::array<zmq::pollitem_t, 3> items{{{router_.handle(), 0, ZMQ_POLLIN, 0},
                                          {inbox_.handle(), 0, ZMQ_POLLIN, 0},
                                          {monitor_->socket().handle(), 0, ZMQ_POLLIN, 0}}};
    bool serving = true;
    // A negative time-out lets the poll wait until something arrives.
    std::chrono::milliseconds untilRelease(-1);
    while (serving) {
        // After a signal no item is marked ready, and the pass goes on to the steps below, which
        // do no harm with nothing to do.
        pollSockets(items, untilRelease);
        if (items[0].revents & ZMQ_POLLIN) {
            receiveRequests();
        }
        if (items[1].revents & ZMQ_POLLIN) {
            // A stop ends the loop only after this pass, so requests that may be served are still
            // served and the held replies still sent.
            serving = forwardLaterReplies();
        }
        if (items[2].revents & ZMQ_POLLIN) {
            watchConnections();
        }
        // Asked after the events of this pass were handled, since they can change what the gate is
        // waiting for. Without a value the next poll waits with no time-out.
        untilRelease = gate_.releaseDue().value_or(std::chrono::milliseconds(-1));
        // receiveRequests() serves what it admits, but the later replies just forwarded may have
        // freed slots for requests that were waiting, and no new message would wake the poll for
        // those.
        serveWaiting();
        // Last in the pass, so that no reply is left held while the thread sleeps in the poll.
        sendWaitingReplies();
    }
    heldLines_.reset();
    // A continuation that runs on this thread from now on goes through the mailbox.
    servingServer = nullptr;
}

// Only posts the stop; run() may still be working through its last pass when this returns.
void Server::close() {
    mailbox_->postStop();
}

void Server::receiveRequests() {
    // The vector is a member so that its memory is reused. forwardLaterReplies() uses the same
    // one, so neither method may be called from within the other.
    std::vector<zmq::message_t>& frames = receivedFrames_;
    frames.clear();
    // What is left after a full batch stays in the socket, and the next poll reports it at once.
    // The bound gives later replies and connection events their turn during a flood.
    for (int received = 0;
         received < receiveBatch && zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait);
         ++received) {
        // A kvt client sends one frame, to which the ROUTER socket prepends the client's routing id.
        if (frames.size() != 2) {
            // At least the routing id was received, so back() exists; it is not counted in the
            // text, which says 3 for 4 frames. The sender gets no reply.
            const std::string address = peerAddress(frames.back());
            warnings_.warn(address, fmt::format("Dropped a request of {} frames from {} at '{}'; kvt requests have one",
                                                frames.size() - 1, address, uri_.string()));
        } else {
            admit(frames[0], frames[1]);
            // Serving after each message keeps the queue to requests that cannot be served yet,
            // because their client has reached kvt.rr.clientRequestsInService. The queue limits
            // then count real waiting, not the size of a batch.
            serveWaiting();
        }
        frames.clear();
    }
}

// On false the message is dealt with, and the caller must neither queue nor answer it.
bool Server::acceptable(const zmq::message_t& client, const zmq::message_t& message, const std::string& address) {
    if (message.size() > maxMessageBytes_) {
        const std::string reason = fmt::format("The server at '{}' refused a message of {} bytes, more than its "
                                               "kvt.maxMessageBytes ({}); the request was not executed",
                                               uri_.string(), message.size(), maxMessageBytes_);
        // The prefix gives each kind of warning its own interval for an address, so that one kind
        // does not hold back another.
        warnings_.warn("large " + address, fmt::format("{} from {}", reason, address));
        // Without a readable id the client could not match a reply to its request, so there is
        // only the warning.
        if (const std::optional<std::uint64_t> id = peekRequestId(message.to_string_view())) {
            send(client.to_string(), zmq::buffer(encode(Reply{*id, ReplyStatus::middlewareError, reason})));
        }
        return false;
    }
    // Holds the encoded reply for a client of an older version, and nothing when the message may
    // be decoded.
    const std::optional<std::string> refusal = replyToOlderVersion(message.to_string_view(), newerVersionText_);
    if (refusal) {
        warnings_.warn("older " + address, fmt::format("Refused a request from {} at '{}': its client speaks an older "
                                                       "version of the kvt wire format and must be updated",
                                                       address, uri_.string()));
        send(client.to_string(), zmq::buffer(*refusal));
        return false;
    }
    return true;
}

void Server::admit(const zmq::message_t& client, const zmq::message_t& message) {
    // Only a CURVE handshake names a user.
    RequestQueue::Entry entry{client.to_string(), publicKey_.empty() ? std::string() : metadata(message, "User-Id"),
                              peerAddress(message), message.size(), {}};
    if (!acceptable(client, message, entry.address)) {
        return;
    }
    try {
        // A ping does not enter the queue. It teaches deadlines_ the client's clock, so that the
        // first request can already be measured against it.
        if (isPing(message.to_string_view())) {
            deadlines_.observe(entry.client, decodePing(message.to_string_view()).sentAt, RequestDeadlines::Clock::now());
            send(entry.client, zmq::buffer(encode(Reply{0, ReplyStatus::ok, {}})));
            return;
        }
        entry.request = decodeRequest(message.to_string_view());
        // Reckoned on arrival, so that the time in the queue counts against the request. With a
        // reply time of 5 s and a message 2 s later than the fastest of its connection, the
        // deadline is 3 s from now.
        entry.deadline = deadlines_.deadlineOf(entry.client, entry.request, RequestDeadlines::Clock::now());
    } catch (const MalformedMessage& error) {
        // A message that cannot be decoded gets a warning but no reply.
        warnings_.warn(entry.address, fmt::format("Dropped a request from {} at '{}': {}", who(entry), uri_.string(),
                                                  error.what()));
        return;
    }
    // push() takes the entry by value and does not give it back on refusal, so what a 'busy' reply
    // and its warning need is copied first.
    const std::uint64_t id = entry.request.id;
    const std::string clientId = entry.client;
    RequestQueue::Entry refused{{}, entry.user, entry.address, 0, {}, {}};
    const RequestQueue::Admission admission = queue_.push(std::move(entry));
    if (admission == RequestQueue::Admission::queued) {
        return;
    }
    const std::string sender = fmt::format("{}", who(refused));
    const std::string reason =
        admission == RequestQueue::Admission::clientQueueFull
            ? fmt::format("{} requests of this client wait already (kvt.rr.clientQueueLength)",
                          queue_.limits().clientQueueLength)
            : fmt::format("its queue holds {} bytes of requests already (kvt.rr.queueBytes)", queue_.limits().queueBytes);
    const std::string busy = encode(Reply{
        id, ReplyStatus::busy,
        fmt::format("The server at '{}' is busy: {}; the request was not executed, try again later", uri_.string(),
                    reason)});
    // Sent with send() and not finish(): a refused request was never in service, and done() would
    // free a slot that another request holds.
    send(clientId, zmq::buffer(busy));
    // The key names the user as well as the address, so two users behind one address are warned
    // about separately.
    warnings_.warn("busy " + sender, fmt::format("Answered 'busy' to {} at '{}': {}", sender, uri_.string(), reason));
}

void Server::serveWaiting() {
    while (std::optional<RequestQueue::Entry> entry = queue_.next()) {
        // Read anew for each entry, since services are invoked on this thread and the one before
        // may have taken long.
        const RequestDeadlines::Clock::time_point now = RequestDeadlines::Clock::now();
        if (now <= entry->deadline) {
            dispatch(*entry);
            continue;
        }
        // Rounded up: a request a fraction of a millisecond late is late all the same.
        const auto late = std::chrono::ceil<std::chrono::milliseconds>(now - entry->deadline);
        // The audit gets a line for each expired request, while the warning below is limited to
        // one per address and interval.
        audit::record(log4cplus::INFO_LOG_LEVEL, fmt::format("{}: not executed, {} ms past its reply time",
                                                    commandOf(*entry, uri_.string()), late.count()));
        warnings_.warn("late " + entry->address,
                       fmt::format("Did not execute {} of {} from {}: the server at '{}' reached it {} ms after its "
                                   "client had stopped waiting",
                                   audit::escaped(entry->request.operation), audit::escaped(entry->request.path),
                                   who(*entry), uri_.string(), late.count()));
        finish(entry->client, Reply{entry->request.id, ReplyStatus::expired,
                                    fmt::format("The server at '{}' reached the request {} ms after its reply time "
                                                "had passed and did not execute it",
                                                uri_.string(), late.count())});
    }
}

// Answers the entry with one finish() on every path that returns here, or leaves that to the
// continuation. The service runs on the serving thread, so an invoke() that blocks holds up all
// clients.
void Server::dispatch(RequestQueue::Entry& entry) {
    const Request& request = entry.request;
    std::shared_ptr<rr::Service> service = findService(request.path);
    if (!service) {
        audit::record(log4cplus::INFO_LOG_LEVEL, commandOf(entry, uri_.string()) + ": refused, no service there");
        finish(entry.client, Reply{request.id, ReplyStatus::middlewareError,
                                   "No service at '" + request.path + "' of the server '" + uri_.string() + "'"});
        return;
    }
    boost::future<std::string> result;
    try {
        result = service->invoke(request.operation, request.argument);
    } catch (const std::exception& error) {
        // An exception thrown by invoke() itself counts as a refusal and is a middlewareError; one
        // that arrives through the future is a failure of the operation and becomes an
        // interfaceError in replyOf().
        audit::record(log4cplus::INFO_LOG_LEVEL,
                       fmt::format("{}: refused, {}", commandOf(entry, uri_.string()), audit::escaped(error.what())));
        finish(entry.client, Reply{request.id, ReplyStatus::middlewareError, error.what()});
        return;
    }
    // Written once the service took the operation, so that the line names what was looked up.
    auditLine_.clear();
    appendCommandOf(auditLine_, entry, uri_.string());
    audit::record(log4cplus::INFO_LOG_LEVEL, auditLine_);
    // Tested before anything else is asked of the future, since then() needs one that has a state.
    if (!result.valid()) {
        finish(entry.client, Reply{request.id, ReplyStatus::interfaceError,
                                   "The service '" + request.path + "' gave no reply to '" + request.operation + "'"});
        return;
    }
    // A service that answered at once is answered without the continuation's allocations.
    if (result.is_ready()) {
        finish(entry.client, replyOf(request.id, result));
        return;
    }
    // Runs on the thread that completes the operation, or right here if it completed since the
    // test above. `entry` is gone by then, so the client and id are copied. On other threads
    // `this` is only compared, never followed, since the server may no longer exist.
    result.then(boost::launch::sync, [this, client = entry.client, mailbox = mailbox_,
                                      id = request.id](boost::future<std::string> done) {
        const Reply reply = replyOf(id, done);
        if (servingServer == this) {
            finish(client, reply);
            return;
        }
        // Posted to the serving thread as the client's identity and the reply.
        std::vector<zmq::message_t> frames;
        // The same two frames as in waitingReplies_, so that forwardLaterReplies() can pass them
        // on as they are.
        frames.emplace_back(client);
        frames.emplace_back(encode(reply));
        mailbox->post(std::move(frames));
    });
}

// For requests that next() handed out: sends the reply and frees the client's slot. The slot may
// let a waiting request of that client be served, which serveWaiting() picks up before the serving
// thread sleeps again.
void Server::finish(const std::string& client, const Reply& reply) {
    encode(reply, encodedReply_);
    send(client, zmq::buffer(encodedReply_));
    queue_.done(client);
}

// Does not reach the socket yet. Both texts are copied, so the caller may reuse its buffers, as
// finish() does with encodedReply_.
void Server::send(const std::string& client, zmq::const_buffer reply) {
    hold(zmq::message_t(client), zmq::message_t(reply.data(), reply.size()));
}

// waitingReplies_ holds pairs of routing id and reply, so its size is always even. Two frames make
// a reply, hence the factor 2: the replies go out once there are as many as AuditFile::heldLines.
void Server::hold(zmq::message_t client, zmq::message_t reply) {
    waitingReplies_.push_back(std::move(client));
    waitingReplies_.push_back(std::move(reply));
    if (waitingReplies_.size() >= 2 * audit::AuditFile::heldLines) {
        sendWaitingReplies();
    }
}

void Server::sendWaitingReplies() {
    // The audit lines are written before the replies go out, so that a client does not hear of a
    // command ahead of its line. Outside run() there are none held.
    if (heldLines_) {
        heldLines_->write();
    }
    // A client that went away is no error: the ROUTER socket drops what it cannot route.
    for (auto reply = waitingReplies_.begin(); reply != waitingReplies_.end(); reply += 2) {
        // The ROUTER socket takes the first frame as the address and does not send it on. dontwait
        // keeps a client that does not read its replies from blocking the serving thread.
        router_.send(reply[0], zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        router_.send(reply[1], zmq::send_flags::dontwait);
    }
    waitingReplies_.clear();
}

// Returns false when it meets the stop; messages behind it stay unread. Replies come here already
// encoded, so they skip finish() and need their own call of done().
bool Server::forwardLaterReplies() {
    std::vector<zmq::message_t>& frames = receivedFrames_;
    frames.clear();
    while (zmq::recv_multipart(inbox_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        if (Mailbox::isStop(frames)) {
            return false;
        }
        // Copied before the frame is moved away, since done() needs it afterwards.
        const std::string client = frames[0].to_string();
        // Handed on unread: ZeroMQ's queues ordered the bytes another thread wrote.
        hold(std::move(frames[0]), std::move(frames[1]));
        queue_.done(client);
        frames.clear();
    }
    return true;
}

void Server::watchConnections() {
    for (const SocketEvent& event : monitor_->read()) {
        // The gate sees every event, including those that give no warning below.
        gate_.handle(event);
        if (event.event != ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL && event.event != ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
            continue;
        }
        // In plain text a connection lost during the handshake is no news worth a warning.
        if (event.event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && publicKey_.empty()) {
            continue;
        }
        // The meaning of event.value depends on the event: an errno when there is no detail, a
        // ZeroMQ protocol error code otherwise. That is why the event is tested before the value.
        const std::string problem =
            event.event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL
                ? fmt::format("the connection ended during the handshake ({}): a client without keys or with another "
                              "server key, or one that did not complete it in time (kvt.handshakeTimeoutMs)",
                              std::strerror(event.value))
            : event.value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH
                ? (publicKey_.empty() ? "it asks for CURVE, and this server serves plain text"
                                      : "it does not use CURVE, which this server asks for: give it a key pair that "
                                        "the server allows and the server's public key")
            : event.value == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC
                ? "it does not hold this server's public key (kvt.curve.serverKey)"
                : fmt::format("ZeroMQ protocol error {:#x}", event.value);
        // All handshake failures share one key, so a hundred failing clients within an interval
        // give one line, and the count of the others goes with the next.
        warnings_.warn("handshake", fmt::format("A client failed the security handshake at '{}': {}", uri_.string(),
                                                problem));
    }
}

}  // namespace orka::relay::kvt
