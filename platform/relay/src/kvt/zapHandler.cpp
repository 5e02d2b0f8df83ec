/*
 * Decides for ZeroMQ which CURVE clients may connect, by looking up each client's public key in
 * the list of the listener it addressed. One thread runs serve(), which answers requests through
 * answer() and check() and, between them, rereads allow-lists whose files changed. Other threads
 * reach the listeners only through admit(), describe() and forget(), so mutex_ guards that map. A
 * listener is known by the domain admit() returns, which ties a request to its list. The sockets
 * are used by the serving thread alone from its start until the destructor has joined it.
 */
#include "kvt/zapHandler.hpp"

#include "kvt/audit.hpp"
#include "kvt/endpoint.hpp"
#include "kvt/logger.hpp"
#include "kvt/polling.hpp"

#include <orka/relay/audit.hpp>
#include <orka/relay/curveKeys.hpp>
#include <orka/relay/relayException.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace orka::relay::kvt {

namespace {

// ZeroMQ looks for the authentication handler at this fixed in-process name, so only one handler
// can be bound per context.
const std::string zapEndpoint = "inproc://zeromq.zap.01";
// How often the allow-list files are looked at: a changed list is in force about this long later.
constexpr std::chrono::milliseconds allowListCheckInterval(1'000);

using Clock = std::chrono::steady_clock;

// Turns the 32 raw key bytes into the 40 characters used as map keys (4 bytes become 5
// characters); the 41st place holds the terminating zero. A credential of any other size gives an
// empty string, which check() refuses.
std::string z85(const zmq::message_t& binaryKey) {
    std::array<char, 41> text{};
    if (binaryKey.size() != 32 ||
        zmq_z85_encode(text.data(), static_cast<const std::uint8_t*>(binaryKey.data()), binaryKey.size()) == nullptr) {
        return {};
    }
    return text.data();
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// "'a', 'b'": the names of the keys in `keys` and not in `others`.
std::string namesMissingFrom(const std::map<std::string, std::string>& keys,
                             const std::map<std::string, std::string>& others) {
    std::string names;
    for (const auto& [key, name] : keys) {
        auto other = others.find(key);
        // A renamed key counts as missing in both directions: if a key's name goes from 'a' to
        // 'b', the log says added 'b', removed 'a'.
        if (other == others.end() || other->second != name) {
            names += fmt::format("{}'{}'", names.empty() ? "" : ", ", audit::escaped(name));
        }
    }
    return names;
}

}  // namespace

bool ZapHandler::FileVersion::operator==(const FileVersion& other) const {
    // The inode tells a file replaced by renaming, and the change time tells a rewrite that kept
    // the size and had its modification time set back.
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

ZapHandler::ZapHandler(std::shared_ptr<zmq::context_t> context, std::chrono::milliseconds warningInterval)
    : context_(std::move(context)),
      handler_(*context_, zmq::socket_type::rep),
      mailbox_(context_),
      warnings_(warningInterval, PeerWarnings::Audited::yes) {
    // Replies still unsent at closing are discarded, so they cannot hold up the end of the
    // context.
    handler_.set(zmq::sockopt::linger, 0);
    try {
        handler_.bind(zapEndpoint);
    } catch (const zmq::error_t& error) {
        throw RelayException(std::string("Cannot start the CURVE authentication of the middleware: ") + error.what());
    }
    inbox_ = mailbox_.makeInbox();
    // Started last, because serve() uses both sockets at once and they must not be touched from
    // here afterwards.
    thread_ = std::thread([this] { serve(); });
}

ZapHandler::~ZapHandler() {
    // The thread uses the sockets, the mutex and the listeners, so it has to end before any member
    // is destroyed.
    mailbox_.postStop();
    thread_.join();
}

std::string ZapHandler::admit(std::map<std::string, std::string> allowed, const std::string& listener,
                              const std::string& allowListFile) {
    const std::lock_guard lock(mutex_);
    // The counter never goes back, so a domain is not reused after forget(): the first is "kvt-0",
    // the next "kvt-1". A late request for a forgotten listener therefore cannot match a newer
    // one.
    std::string domain = "kvt-" + std::to_string(nextDomain_++);
    listeners_[domain] = Listener{std::move(allowed), listener, allowListFile, {}};
    return domain;
}

void ZapHandler::describe(const std::string& domain, const std::string& listener) {
    const std::lock_guard lock(mutex_);
    // The domain must still be registered: at() throws std::out_of_range for an unknown one.
    listeners_.at(domain).description = listener;
}

void ZapHandler::forget(const std::string& domain) {
    const std::lock_guard lock(mutex_);
    listeners_.erase(domain);
}

void ZapHandler::serve() {
    std::array<zmq::pollitem_t, 2> items{{{handler_.handle(), 0, ZMQ_POLLIN, 0}, {inbox_.handle(), 0, ZMQ_POLLIN, 0}}};
    Clock::time_point nextCheck = Clock::now();
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms instead of repeated polls with no
        // wait. An overdue check gives a negative value, raised to 0 below because ZeroMQ takes a
        // negative time-out as no limit.
        const auto untilCheck = std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now());
        pollSockets(items, std::max(untilCheck, std::chrono::milliseconds(0)));
        // Looked at before the requests, so that stopping does not wait for a queue of clients.
        if (items[1].revents & ZMQ_POLLIN) {
            return;
        }
        std::vector<zmq::message_t> request;
        // Takes every request already queued before polling again; with dontwait the loop ends
        // when none is left.
        while (zmq::recv_multipart(handler_, std::back_inserter(request), zmq::recv_flags::dontwait)) {
            answer(request);
            request.clear();
        }
        // Tested after every wake-up, not only after a time-out, so that steady requests cannot
        // put off the check.
        if (Clock::now() >= nextCheck) {
            reloadChangedAllowLists();
            nextCheck = Clock::now() + allowListCheckInterval;
        }
    }
}

void ZapHandler::reloadChangedAllowLists() {
    // A copy, so that files are examined and read without holding mutex_, and admit(), describe()
    // and forget() do not wait for the disk.
    std::vector<std::pair<std::string, Listener>> listeners;
    {
        const std::lock_guard lock(mutex_);
        listeners.assign(listeners_.begin(), listeners_.end());
    }
    for (const auto& [domain, listener] : listeners) {
        struct stat status {};
        // A file that cannot be looked at counts as a change (size -1), reported once.
        FileVersion version{.size = -1};
        if (::stat(listener.allowListFile.c_str(), &status) == 0) {
            // Taken before the file is read: a change made during the reading gives a different
            // version at the next check and is read then. The other order could record the new
            // version with the old keys.
            version = FileVersion{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
        }
        if (!(version == listener.version)) {
            reload(domain, listener.allowListFile, version);
        }
    }
}

// Runs on the handler's thread, the only one that changes an allowed list after admit().
void ZapHandler::reload(const std::string& domain, const std::string& file, const FileVersion& version) {
    std::map<std::string, std::string> allowed;
    std::string problem;
    try {
        for (const curve::PublicKey& key : curve::readPublicKeys(file)) {
            // If a key appears twice, the later name counts.
            allowed[key.key] = key.name;
        }
    } catch (const std::exception& error) {
        problem = error.what();
    }
    const std::lock_guard lock(mutex_);
    auto listener = listeners_.find(domain);
    // The listener may have been forgotten while the file was being read without the lock.
    if (listener == listeners_.end()) {
        return;
    }
    // Recorded even when reading failed, so that the same unusable content is reported once and
    // not at every check.
    listener->second.version = version;
    if (!problem.empty()) {
        const std::string message =
            fmt::format("The allow-list {} of '{}' changed and cannot be used: {}; the keys read before stay in force",
                        audit::escaped(file), listener->second.description, audit::escaped(problem));
        LOG4CPLUS_ERROR(logger(), message);
        audit::record(log4cplus::ERROR_LOG_LEVEL, message);
        return;
    }
    // Both differences need the old list, so they are worked out before it is replaced.
    const std::string added = namesMissingFrom(allowed, listener->second.allowed);
    const std::string removed = namesMissingFrom(listener->second.allowed, allowed);
    listener->second.allowed = std::move(allowed);
    // A file rewritten with the same keys and names is not worth a log or audit entry.
    if (added.empty() && removed.empty()) {
        return;
    }
    const std::string message = fmt::format("The allow-list {} of '{}' changed: added {}; removed {}",
                                            audit::escaped(file), listener->second.description,
                                            added.empty() ? "none" : added, removed.empty() ? "none" : removed);
    LOG4CPLUS_INFO(logger(), message);
    audit::record(log4cplus::INFO_LOG_LEVEL, message);
}

// A ZAP request: version, request id, domain, address, routing id, mechanism, credentials. The
// reply: version, request id, status code, status text, user id (the key's name), metadata.
void ZapHandler::answer(std::vector<zmq::message_t>& request) {
    std::string name;
    // CURVE has a single credentials frame, the client's key, which makes seven frames. With any
    // other count the name stays empty and the client is refused.
    if (request.size() == 7) {
        name = check(request[2].to_string(), unmapped(request[3].to_string()), request[5].to_string(),
                     z85(request[6]));
    }
    const bool allowed = !name.empty();
    // The buffers only point into `request` and `name`, which must outlive the send. A reply goes
    // out even for a malformed request, since a REP socket cannot receive again before it has
    // answered.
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
    // Held until the name has been copied out, so the entry found cannot be erased by forget()
    // meanwhile.
    const std::lock_guard lock(mutex_);
    // Refusals are held back per key and address: a flood from one key hides no other key's attempts.
    const std::string peer = (key.empty() ? "no key" : key) + " " + address;
    auto listener = listeners_.find(domain);
    if (listener == listeners_.end()) {
        warnings_.warn(peer, fmt::format("Refused a client from {}: no CURVE listener of this process has the "
                                         "authentication domain '{}'",
                                         audit::escaped(address), audit::escaped(domain)));
        return {};
    }
    if (mechanism != "CURVE" || key.empty()) {
        warnings_.warn(peer, fmt::format("Refused a client with no key from {} at '{}': it uses {}, not CURVE",
                                         audit::escaped(address), listener->second.description,
                                         audit::escaped(mechanism)));
        return {};
    }
    // Compares Z85 text, so the keys given to admit() must be in that form too, not raw bytes.
    auto allowed = listener->second.allowed.find(key);
    if (allowed == listener->second.allowed.end()) {
        warnings_.warn(peer, fmt::format("Refused the key {} from {} at '{}': it is not on the allow-list {}",
                                         audit::escaped(key), audit::escaped(address), listener->second.description,
                                         audit::escaped(listener->second.allowListFile)));
        return {};
    }
    LOG4CPLUS_DEBUG(logger(), fmt::format("Let '{}' in from {} at '{}'", audit::escaped(allowed->second),
                                          audit::escaped(address), listener->second.description));
    return allowed->second;
}

}  // namespace orka::relay::kvt
