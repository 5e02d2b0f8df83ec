#include "kvt/connectionGate.hpp"

#include "kvt/logger.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orka::relay::kvt {

namespace {

// How long an address over its rate is refused: a client's kernel sends its SYN again after a
// second, so a well-behaved client that was caught in a burst gets in on its own.
constexpr std::chrono::seconds blockTime(1);
// A filter holds at most 4096 instructions, two for each blocked address.
constexpr std::size_t maxBlocked = 2000;
// Buckets of addresses quiet for a second are full again, and forgotten once this many are kept.
constexpr std::size_t bucketsKept = 4096;

constexpr std::uint32_t keepPacket = 0xffffffff;
constexpr std::uint32_t dropPacket = 0;
constexpr std::uint32_t tcpFlagsOffset = 13;
constexpr std::uint32_t tcpAck = 0x10;
constexpr std::uint32_t ipv4SourceOffset = 12;

// The IPv4 address (host byte order) of a socket's peer, also when it is IPv4-mapped on an IPv6 socket.
std::optional<std::uint32_t> peerIpv4(int descriptor) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::nullopt;
    }
    if (peer.ss_family == AF_INET) {
        return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
    }
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (peer.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address)) {
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
        return ntohl(mapped);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> localPort(int descriptor) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return std::nullopt;
    }
    if (local.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
    return std::nullopt;
}

std::string addressText(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// A classic BPF program for a listening TCP socket, which sees each packet from its TCP header on: it
// keeps every packet with ACK set (the end of a handshake, and all of an established connection), and
// drops a SYN when the listener is full or comes from a blocked IPv4 address.
std::vector<sock_filter> program(bool full, const std::map<std::uint32_t, std::chrono::steady_clock::time_point>& blocked) {
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, tcpFlagsOffset),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tcpAck, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, keepPacket),
    };
    if (full) {
        code.push_back(BPF_STMT(BPF_RET | BPF_K, dropPacket));
        return code;
    }
    code.insert(code.end(), {
                                BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF)),
                                BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
                                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0),
                                BPF_STMT(BPF_RET | BPF_K, keepPacket),
                                BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                         static_cast<std::uint32_t>(SKF_NET_OFF) + ipv4SourceOffset),
                            });
    for (const auto& [address, until] : blocked) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, address, 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, dropPacket));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, keepPacket));
    return code;
}

}  // namespace

ConnectionGate::ConnectionGate(Limits limits, std::chrono::milliseconds warningInterval)
    : limits_(limits), warnings_(warningInterval, PeerWarnings::Audited::yes) {}

void ConnectionGate::handle(const SocketEvent& event) {
    switch (event.event) {
        case ZMQ_EVENT_LISTENING:
            listening(event.value);
            break;
        case ZMQ_EVENT_ACCEPTED:
            accepted(event.value);
            break;
        case ZMQ_EVENT_DISCONNECTED:
            disconnected(event.value);
            break;
        default:
            break;
    }
}

void ConnectionGate::listening(int descriptor) {
    listeningSockets_.push_back(descriptor);
    port_ = localPort(descriptor).value_or(0);
}

void ConnectionGate::accepted(int descriptor) {
    connections_.insert(descriptor);
    // The event comes after the fact: a connection already closed may have left its descriptor to
    // another socket, which a port other than the listener's gives away.
    if (localPort(descriptor) == port_) {
        if (const std::optional<std::uint32_t> address = peerIpv4(descriptor)) {
            count(*address, Clock::now());
        }
    }
    if (!full_ && connections_.size() >= limits_.maxConnections) {
        full_ = true;
        applyFilter();
        warnings_.warn("full", fmt::format("'{}' holds {} connections and takes no more until one ends "
                                           "(kvt.ps.maxSubscribers)",
                                           listener_, connections_.size()));
    }
}

void ConnectionGate::disconnected(int descriptor) {
    if (connections_.erase(descriptor) != 0 && full_ && connections_.size() < limits_.maxConnections) {
        full_ = false;
        applyFilter();
    }
}

void ConnectionGate::count(std::uint32_t address, Clock::time_point now) {
    const auto rate = static_cast<double>(limits_.connectionsPerSecond);
    if (buckets_.size() >= bucketsKept) {
        std::erase_if(buckets_, [now](const auto& entry) { return now - entry.second.filled >= blockTime; });
    }
    auto [found, added] = buckets_.try_emplace(address, Bucket{rate, now});
    Bucket& bucket = found->second;
    const std::chrono::duration<double> elapsed = now - bucket.filled;
    bucket.tokens = std::min(rate, bucket.tokens + elapsed.count() * rate) - 1;
    bucket.filled = now;
    if (bucket.tokens >= 0 || blocked_.contains(address)) {
        return;
    }
    if (blocked_.size() >= maxBlocked) {
        warnings_.warn("blocked", fmt::format("'{}' cannot refuse more than {} client addresses at once", listener_,
                                              maxBlocked));
        return;
    }
    blocked_.emplace(address, now + blockTime);
    applyFilter();
    warnings_.warn(addressText(address),
                   fmt::format("Refused new connections from {} at '{}' for a second: it opened more than {} a "
                               "second (kvt.connectionsPerSecond)",
                               addressText(address), listener_, limits_.connectionsPerSecond));
}

std::optional<std::chrono::milliseconds> ConnectionGate::releaseDue() {
    const Clock::time_point now = Clock::now();
    if (std::erase_if(blocked_, [now](const auto& entry) { return entry.second <= now; }) != 0) {
        applyFilter();
    }
    if (blocked_.empty()) {
        return std::nullopt;
    }
    const auto next = std::min_element(blocked_.begin(), blocked_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::chrono::ceil<std::chrono::milliseconds>(next->second - now);
}

void ConnectionGate::applyFilter() {
    if (!filtering_ && !full_ && blocked_.empty()) {
        return;
    }
    filtering_ = true;
    std::vector<sock_filter> code = program(full_, blocked_);
    const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    // A listener ZeroMQ has closed is forgotten: its descriptor may belong to another socket now.
    std::erase_if(listeningSockets_, [this](int descriptor) {
        int listens = 0;
        socklen_t length = sizeof listens;
        return getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listens, &length) != 0 || listens == 0 ||
               localPort(descriptor) != port_;
    });
    for (int descriptor : listeningSockets_) {
        if (setsockopt(descriptor, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Cannot limit the new connections at '{}': {}", listener_,
                                                  std::strerror(errno)));
        }
    }
}

}  // namespace orka::relay::kvt
