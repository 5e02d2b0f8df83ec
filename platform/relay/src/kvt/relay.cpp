/*
 * Builds the servers, channels and topic sources of the kvt middleware, all on one ZeroMQ context.
 * The create methods merge the caller's properties with the defaults first, and the security
 * decisions rest on the merged set. Client connections, publishing endpoints and the
 * authentication handler are remembered by weak pointers: whoever uses them owns them, and once
 * the last owner is gone the next call makes a new one. mutex_ guards the two maps and zapMutex_
 * the handler. publishingEndpointFor() takes zapMutex_ while it holds mutex_, so no code may take
 * them in the opposite order.
 */
#include "kvt/relay.hpp"

#include "kvt/audit.hpp"
#include "kvt/endpoint.hpp"
#include "kvt/logger.hpp"
#include "kvt/properties.hpp"
#include "kvt/server.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <sys/resource.h>

#include <thread>

namespace orka::relay::kvt {

namespace {

// The last ReplyTime of the list wins; without one, the reply-time property applies.
std::chrono::milliseconds replyTimeOf(const rr::qos::QoSList& qos, const Properties& properties) {
    // Walks backwards and stops at the first match, so of a 2 s and a later 5 s ReplyTime the 5 s
    // is returned. Entries of other types fail the cast and are skipped.
    for (auto entry = qos.rbegin(); entry != qos.rend(); ++entry) {
        if (const auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(entry->get())) {
            return replyTime->getDuration();
        }
    }
    return property::milliseconds(properties, property::replyTime);
}

// With a soft limit of 1024 and a hard limit of 4096, the soft one becomes 4096. A limit that
// cannot be read, or is at its maximum already, is left alone, and a failed raise costs a warning
// but does not stop the Relay from being made.
void raiseDescriptorLimit() {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            const rlim_t soft = limit.rlim_cur;
            limit.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                LOG4CPLUS_WARN(logger(), fmt::format("Cannot raise the limit of open descriptors from {} to {}; "
                                                     "at most about that many clients can connect",
                                                     soft, limit.rlim_max));
            }
        }
    });
}

// A path on a shared connection: several channels to one server may hold the same
// ClientConnection, which lives at least as long as the last of them.
class RequestChannel final : public rr::RequestChannel {
public:
    RequestChannel(std::shared_ptr<ClientConnection> connection, std::string path, std::chrono::milliseconds replyTime,
                   rr::ErrorFactory makeInterfaceError)
        : connection_(std::move(connection)),
          path_(std::move(path)),
          replyTime_(replyTime),
          makeInterfaceError_(std::move(makeInterfaceError)) {}

    boost::future<std::string> call(const std::string& operation, const std::string& argument) override {
        // The three leading numbers go in as 0, and the reply time travels beside the request as
        // an argument of its own. The error factory is passed without a move because the channel
        // needs it again for its next call.
        return connection_->call(Request{0, 0, 0, path_, operation, argument}, replyTime_, makeInterfaceError_);
    }

private:
    std::shared_ptr<ClientConnection> connection_;
    std::string path_;
    std::chrono::milliseconds replyTime_;
    rr::ErrorFactory makeInterfaceError_;
};

// ZeroMQ applies the placement to its I/O threads as it starts them and aborts the process when the
// system refuses it, so it is tried first.
std::shared_ptr<zmq::context_t> makeContext(const Properties& defaults) {
    // ZeroMQ starts its I/O threads with the first socket of a context, so the options must be set
    // here, before anyone else gets hold of the context.
    auto context = std::make_shared<zmq::context_t>();
    const affine::NumaPolicies policies = property::ioThreadPolicies(defaults);
    property::checkPlacement(policies, std::string("The ZeroMQ I/O threads cannot be placed as ") + property::ioCpus +
                                           " and " + property::ioPriority + " ask");
    // Each call adds one CPU to the set, so {2, 3} takes two calls; without an affinity the loop
    // does not run and the threads stay unpinned.
    for (const int cpu : policies.cpuAffinity.value_or(std::vector<int>{})) {
        context->set(zmq::ctxopt::thread_affinity_cpu_add, cpu);
    }
    // The policy goes with the priority, because Linux gives a thread of the ordinary policy no
    // real-time priority.
    if (policies.schedulingPriority) {
        context->set(zmq::ctxopt::thread_sched_policy, SCHED_FIFO);
        context->set(zmq::ctxopt::thread_priority, *policies.schedulingPriority);
    }
    return context;
}

}  // namespace

// makeContext() reads defaults_, which works because the class declares defaults_ before context_
// and members are initialised in that order.
Relay::Relay() : defaults_(property::defaults()), context_(makeContext(defaults_)) {
    raiseDescriptorLimit();
}

Relay::~Relay() = default;

std::unique_ptr<rr::Server> Relay::createServer(const network::uri& uri, const rr::qos::QoSList&,
                                                const Properties& properties) {
    // The result is dropped: the call matters for the URIs it rejects, before any keys are read or
    // sockets made.
    endpointOf(uri, "kvt.rr");
    const Properties merged = property::merge(defaults_, properties);
    const std::vector<std::string> addresses = addressesOf(uri);
    const ListenerSecurity security = listenerSecurity(merged, uri, allLoopback(addresses), "command");
    // Opened before the server exists, because the server writes an audit line for the commands it
    // dispatches.
    audit::open(merged);
    return std::make_unique<Server>(context_, uri, addresses, merged, security, zapHandlerFor(security, merged));
}

std::unique_ptr<rr::RequestChannel> Relay::createRequestChannel(const network::uri& serviceUri,
                                                                const rr::qos::QoSList& qos,
                                                                const Properties& properties,
                                                                rr::ErrorFactory makeInterfaceError) {
    Endpoint endpoint = endpointOf(serviceUri, "kvt.rr");
    const Properties merged = property::merge(defaults_, properties);
    // The reply time is settled once, when the channel is made, and then holds for all of its
    // calls.
    return std::make_unique<RequestChannel>(connectionTo(endpoint.tcp, merged), endpoint.path,
                                            replyTimeOf(qos, merged), std::move(makeInterfaceError));
}

std::unique_ptr<ps::PublicationChannel> Relay::createPublicationChannel(const network::uri& topicUri,
                                                                        const ps::qos::QoSList&,
                                                                        const Properties& properties) {
    const Properties merged = property::merge(defaults_, properties);
    // Read before the endpoint is bound, so that a failure to read it leaves no new endpoint
    // behind.
    auto slowJoinerDelay = property::milliseconds(merged, property::slowJoinerDelay);
    // The lock is released when this returns, so the sleep below does not hold up other callers of
    // mutex_.
    auto [endpoint, newlyBound] = publishingEndpointFor(topicUri, merged);
    if (newlyBound) {
        // Subscribers that connect now would miss the first samples while their connection is made.
        std::this_thread::sleep_for(slowJoinerDelay);
    }
    return std::make_unique<PublicationChannel>(std::move(endpoint), topicUri);
}

std::unique_ptr<ps::TopicSource> Relay::createTopicSource(const network::uri& topicUri, const ps::qos::QoSList&,
                                                          const Properties& properties) {
    return std::make_unique<TopicSource>(context_, topicUri, property::merge(defaults_, properties));
}

// Finds or makes the connection for an endpoint and a set of credentials. The other properties are
// not part of the key: while a connection is in use, a further caller shares it as its first user
// configured it.
std::shared_ptr<ClientConnection> Relay::connectionTo(const std::string& tcpEndpoint, const Properties& properties) {
    const ConnectorSecurity security = connectorSecurity(properties);
    const std::string key = tcpEndpoint + " " + security.fingerprint();
    const std::lock_guard lock(mutex_);
    // The index operator files an empty pointer for an unknown key, and lock() gives null for that
    // as for an expired one, so both cases lead to a new connection. The lock spans lookup and
    // creation, or two callers could each make one.
    std::shared_ptr<ClientConnection> connection = connections_[key].lock();
    if (!connection) {
        connection = std::make_shared<ClientConnection>(context_, tcpEndpoint, security, properties);
        connections_[key] = connection;
    }
    return connection;
}

std::pair<std::shared_ptr<PublishingEndpoint>, bool> Relay::publishingEndpointFor(const network::uri& topicUri,
                                                                                  const Properties& properties) {
    const std::lock_guard lock(mutex_);
    auto found = publishingEndpoints_.find(endpointOf(topicUri, "kvt.ps").tcp);
    if (found != publishingEndpoints_.end()) {
        // A live endpoint is returned before `properties` is looked at, so a second publisher on
        // it takes over the security and limits of the first. An expired entry falls through and
        // is made anew.
        if (auto endpoint = found->second.lock()) {
            return {endpoint, false};
        }
    }
    const std::vector<std::string> addresses = addressesOf(topicUri);
    const ListenerSecurity security = listenerSecurity(properties, topicUri, allLoopback(addresses), "read the states of");
    auto zap = zapHandlerFor(security, properties);
    auto endpoint = std::make_shared<PublishingEndpoint>(context_, topicUri, addresses, properties, security, zap);
    // Filed under the bound port, which differs from the URI's when that asked for port 0.
    publishingEndpoints_[endpointOf(endpoint->getUri(), "kvt.ps").tcp] = endpoint;
    return {endpoint, true};
}

// Listeners with keys share one handler, since ZeroMQ asks a single ZAP endpoint per context. The
// warning interval comes from the listener that caused the handler to be made.
std::shared_ptr<ZapHandler> Relay::zapHandlerFor(const ListenerSecurity& security, const Properties& properties) {
    if (!security.keys) {
        return nullptr;
    }
    // The handler audits the clients it refuses.
    audit::open(properties);
    const std::lock_guard lock(zapMutex_);
    std::shared_ptr<ZapHandler> handler = zapHandler_.lock();
    if (!handler) {
        handler = std::make_shared<ZapHandler>(context_, property::milliseconds(properties, property::warningInterval));
        zapHandler_ = handler;
    }
    return handler;
}

}  // namespace orka::relay::kvt
