// Measures the component messaging against raw ZeroMQ with the same message sizes, each with its
// other end in a second process on 127.0.0.1, and prints the figures with their ratios: in plain text,
// over CURVE, and for one client while another floods the server. The latency mode prints the
// distributions (p50 to the worst case) instead of medians, under load too, and the heap allocations
// per command and per sample, which the program counts by replacing the global operator new.
//
//   messagingBench [ROUND_TRIPS [SAMPLES]]
//   messagingBench latency [COUNT]
//   messagingBench placed [COUNT]
//   messagingBench samples [SAMPLES]
//   messagingBench crowd [SAMPLES]
//   messagingBench replay [RATE [SECONDS]]
//   messagingBench joiners [SUBSCRIBERS]
//
// The program starts a copy of itself as the other process (modes serve, raw-echo, publish,
// raw-publish, serve-publish and flood, driven through standard input).
#include <zorix/testSupport/childProcess.hpp>

#include "allocationCount.hpp"

#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/statePublisher.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <zorix/logging/logging.hpp>
#include <zorix/testSupport/files.hpp>

#include <orka/relay/curveKeys.hpp>

#include <affine/thread.hpp>
#include <zmq.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chronon/chronon.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <sstream>
#include <thread>

namespace {

using namespace zorix::componentFramework;
using zorix::bench::Allocations;
using zorix::testSupport::PeerProcess;
using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, std::string>;

constexpr const char* usage =
    "Usage: messagingBench [ROUND_TRIPS [SAMPLES]]\n"
    "Measures commands and state samples between two processes on 127.0.0.1 against raw ZeroMQ, in plain\n"
    "text and over CURVE, and one client's commands while another floods the server.\n"
    "  ROUND_TRIPS  commands waited for one by one (default 20000); 5 times as many are sent\n"
    "               asynchronously and 25 times as many flood the server\n"
    "  SAMPLES      state samples in a burst (default 200000)\n"
    "messagingBench commands [ROUND_TRIPS] measures only the commands, one at a time and 1000 outstanding.\n"
    "messagingBench pipelined [COUNT] measures only bursts of COUNT commands (default 100000) with 1000\n"
    "outstanding.\n"
    "messagingBench latency [COUNT] prints the latency distributions of COUNT commands (default 20000) and\n"
    "COUNT state samples, plain and over CURVE, next to raw ZeroMQ, the heap allocations per command and per\n"
    "sample, and the distributions while 64 clients send 5 * COUNT commands at half their maximum rate, plain\n"
    "and over CURVE.\n"
    "messagingBench placed [COUNT] compares command and state sample latencies with the serving, client and\n"
    "delivery threads as they come and pinned to a CPU each at SCHED_FIFO priority 50 (CPUs only where\n"
    "real-time priorities are not allowed).\n"
    "messagingBench samples [SAMPLES] measures only the state samples, bursts in turns with raw PUB/SUB, and\n"
    "the processor time per sample.\n"
    "messagingBench crowd [SAMPLES] measures only the publisher's memory with 40 subscribers that never read.\n"
    "messagingBench replay [RATE [SECONDS]] measures a CURVE server's CPU while a captured HELLO is replayed on\n"
    "RATE new connections a second (default 1000) for SECONDS (default 10), with and without the connection gate.\n"
    "messagingBench joiners [SUBSCRIBERS] measures the delivery of the current state to subscribers that join\n"
    "at once (default 100).\n";

// The sizes of a kvt "Init" request to "/bench/StdCmds", of its "OK" reply and of a state sample.
constexpr std::size_t requestBytes = 43;
constexpr std::size_t replyBytes = 20;
constexpr std::size_t sampleBytes = 46;
const std::string topic = "/state";

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

sockaddr_in Ipv4(const char* address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
    return socketAddress;
}

// How both ends are secured: nothing for plain text; with CURVE the server's properties and the
// client's.
struct Security {
    std::string serverProperties;
    Properties client;

    // The environment of a server or publisher process with these and further "name=value" properties.
    std::vector<std::string> ServerEnvironment(const std::string& further = "") const {
        return {"ORKA_RELAY_PROPERTIES=" + serverProperties + ";" + further};
    }
};

// A server's key pair and a client's pair on its allow-list, in a folder that goes with it.
class CurveKeys {
public:
    CurveKeys() {
        for (const char* name : {"server", "client"}) {
            orka::relay::curve::writeKeyFiles(orka::relay::curve::generateKeyPair(name), directory.Path());
        }
    }

    Security Curve() const {
        return {"kvt.curve.secretKeyFile=" + (directory / "server.key").string() +
                    ";kvt.curve.allowedClientsFile=" + (directory / "client.pub").string(),
                {{"kvt.curve.secretKeyFile", (directory / "client.key").string()},
                 {"kvt.curve.serverKey", orka::relay::curve::readPublicKeyFile(directory / "server.pub").key}}};
    }

private:
    zorix::testSupport::ScratchDirectory directory;
};

// Answers "allocations" with the count of this process's allocations until the input ends.
void AnswerUntilEndOfInput() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "allocations") {
            std::cout << Allocations() << std::endl;
        }
    }
}

// The other process's modes.

class Ok : public coreif::StdCmds {
public:
    boost::future<std::string> Init() override { return boost::make_ready_future(STD_OK_REPLY); }
    boost::future<std::string> Enable() override { return Init(); }
    boost::future<std::string> Disable() override { return Init(); }
    boost::future<std::string> Stop() override { return Init(); }
    boost::future<std::string> Reset() override { return Init(); }
    boost::future<std::string> Exit() override { return Init(); }
    boost::future<std::string> GetState() override { return Init(); }
    boost::future<std::string> GetStatus() override { return Init(); }
    boost::future<std::string> GetVersion() override { return Init(); }
    boost::future<std::string> SetLogLevel(std::shared_ptr<coreif::LogInfo>) override { return Init(); }
};

// Warnings would measure the terminal; the audit line of each command goes to its file, as a
// component's does (kvt.audit.file, in the working directory unless set).
void QuietMiddleware() { GetLogger("orka.relay").setLogLevel(log4cplus::WARN_LOG_LEVEL); }

void RegisterOk(CommandReplier& replier) {
    replier.GetServer().registerService<coreif::StdCmds>("/bench/StdCmds", std::make_shared<Ok>());
}

void Serve() {
    QuietMiddleware();
    CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/bench/"));
    RegisterOk(replier);
    std::cout << replier.GetServer().getUri().string() << std::endl;
    AnswerUntilEndOfInput();
}

// Sends COUNT Init commands to URI, 1000 outstanding at a time, and says "flooding" first and then
// how many were answered "busy".
void Flood(const std::string& uri, int count) {
    CommandRequestor requestor(network::uri(uri), std::chrono::seconds(30));
    std::vector<boost::future<std::string>> replies(1000);
    long busy = 0;
    std::cout << "flooding" << std::endl;
    for (int sent = 0; sent < count; sent += static_cast<int>(replies.size())) {
        for (auto& reply : replies) {
            reply = requestor.SendCommandAsync("Init", "");
        }
        for (auto& reply : replies) {
            try {
                reply.get();
            } catch (const std::exception&) {
                ++busy;
            }
        }
    }
    std::cout << busy << std::endl;
    AnswerUntilEndOfInput();
}

void RawEcho() {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    std::cout << router.get(zmq::sockopt::last_endpoint) << std::endl;
    std::thread echo([&router] {
        const std::string reply(replyBytes, 'r');
        zmq::message_t client;
        zmq::message_t request;
        try {
            while (router.recv(client) && router.recv(request)) {
                router.send(client, zmq::send_flags::sndmore);
                router.send(zmq::buffer(reply));
            }
        } catch (const zmq::error_t&) {
        }
    });
    AnswerUntilEndOfInput();
    context.shutdown();
    echo.join();
}

// Publishes `count` samples, one every `interval` (all at once when it is zero).
template <class PublishOne>
void PublishPaced(PublishOne& publishOne, int count, std::chrono::microseconds interval) {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (interval.count() > 0) {
            std::this_thread::sleep_until(next += interval);
        }
        publishOne();
    }
}

// Reads "probe" (publish one), "go N" (publish N), "pace N MICROSECONDS" (publish N, one every
// MICROSECONDS) and "allocations" (say the count) lines until the input ends; says "published" after
// "go" and "pace".
template <class PublishOne>
void PublishOnRequest(PublishOne publishOne) {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string request;
        int count = 0;
        long microseconds = 0;
        words >> request >> count >> microseconds;
        if (request == "allocations") {
            std::cout << Allocations() << std::endl;
        } else if (request == "probe") {
            publishOne();
        } else {
            PublishPaced(publishOne, count, std::chrono::microseconds(microseconds));
            std::cout << "published" << std::endl;
        }
    }
}

void Publish() {
    QuietMiddleware();
    StatePublisher publisher(network::uri("kvt.ps://127.0.0.1:0" + topic), "bench");
    std::cout << publisher.GetUri().string() << std::endl;
    PublishOnRequest([&] { publisher.PublishState("Running"); });
}

// A component: serves commands and publishes its state; says the command URI, then the state URI.
void ServeAndPublish() {
    QuietMiddleware();
    CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/bench/"));
    RegisterOk(replier);
    StatePublisher publisher(network::uri("kvt.ps://127.0.0.1:0" + topic), "bench");
    std::cout << replier.GetServer().getUri().string() << '\n' << publisher.GetUri().string() << std::endl;
    PublishOnRequest([&] { publisher.PublishState("Running"); });
}

using PublishTime = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;

double MicrosecondsSince(PublishTime published) {
    return std::chrono::duration<double, std::micro>(chronon::Chronon::now() - published).count();
}

void RawPublish() {
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.set(zmq::sockopt::sndhwm, 1'000'000);
    publisher.bind("tcp://127.0.0.1:*");
    std::cout << publisher.get(zmq::sockopt::last_endpoint) << std::endl;
    std::string sample(sampleBytes, 's');
    // The sample carries its publish time, as a kvt sample does.
    PublishOnRequest([&] {
        const std::int64_t now = chronon::Chronon::now().time_since_epoch().count();
        std::memcpy(sample.data(), &now, sizeof now);
        publisher.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        publisher.send(zmq::buffer(sample));
    });
}

// The measurements.

// A latency distribution in microseconds.
struct Percentiles {
    double p50;
    double p90;
    double p99;
    double p999;
    double max;
};

// The percentiles of `microseconds` by nearest rank; throws when it is empty.
Percentiles Summarize(std::vector<double> microseconds) {
    if (microseconds.empty()) {
        throw std::runtime_error("no latency was measured: run with a larger COUNT");
    }
    std::sort(microseconds.begin(), microseconds.end());
    const auto rank = [&](double fraction) {
        const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(microseconds.size())));
        return microseconds[std::clamp<std::size_t>(index, 1, microseconds.size()) - 1];
    };
    return {rank(0.5), rank(0.9), rank(0.99), rank(0.999), microseconds.back()};
}

std::string Describe(const Percentiles& latency) {
    return fmt::format("p50 {:7.1f}  p90 {:7.1f}  p99 {:7.1f}  p99.9 {:8.1f}  max {:8.1f} us", latency.p50,
                       latency.p90, latency.p99, latency.p999, latency.max);
}

struct RoundTrips {
    double perSecond;
    Percentiles latency;
};

template <class RoundTrip>
RoundTrips Measure(int count, RoundTrip roundTrip) {
    std::vector<double> latencies;
    latencies.reserve(count);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Clock::time_point sent = Clock::now();
        roundTrip();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {count / seconds, Summarize(std::move(latencies))};
}

// A raw DEALER of a raw-echo peer process, sending requests of a kvt request's size.
struct RawEchoClient {
    RawEchoClient() {
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect(echo.ReadLine());
    }

    void RoundTrip() {
        dealer.send(zmq::buffer(request));
        (void)dealer.recv(reply);
    }

    PeerProcess echo{Self(), {"raw-echo"}};
    zmq::context_t context;
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    const std::string request = std::string(requestBytes, 'q');
    zmq::message_t reply;
};

// Requests a second to a raw-echo peer with `outstanding` sent before their replies are read.
double RawPipelinedPerSecond(RawEchoClient& client, int count, int outstanding) {
    const Clock::time_point start = Clock::now();
    for (int sent = 0; sent < count; sent += outstanding) {
        for (int i = 0; i < outstanding; ++i) {
            client.dealer.send(zmq::buffer(client.request));
        }
        for (int i = 0; i < outstanding; ++i) {
            (void)client.dealer.recv(client.reply);
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// A CommandRequestor of a serving peer process, which has `serverProperties` besides those of `security`.
struct CommandClient {
    explicit CommandClient(const Security& security, const std::string& serverProperties = "")
        : server(Self(), {"serve"}, security.ServerEnvironment(serverProperties)),
          requestor(network::uri(server.ReadLine()), std::chrono::seconds(30), security.client) {}

    void RoundTrip() { requestor.SendCommandSync("Init", ""); }

    PeerProcess server;
    CommandRequestor requestor;
};

// `count` round trips of each of `roundTrips`, taken in turns of a few hundred after a tenth as many to
// warm up, so that a change in the machine's load during the run weighs on each alike.
std::vector<RoundTrips> MeasureInTurns(int count, const std::vector<std::function<void()>>& roundTrips) {
    constexpr int turn = 500;
    for (const auto& roundTrip : roundTrips) {
        Measure(std::max(count / 10, 1), roundTrip);
    }
    std::vector<std::vector<double>> latencies(roundTrips.size());
    std::vector<double> seconds(roundTrips.size());
    for (int done = 0; done < count; done += turn) {
        for (std::size_t i = 0; i < roundTrips.size(); ++i) {
            for (int n = 0; n < std::min(turn, count - done); ++n) {
                const Clock::time_point sent = Clock::now();
                roundTrips[i]();
                const std::chrono::duration<double> took = Clock::now() - sent;
                latencies[i].push_back(took.count() * 1e6);
                seconds[i] += took.count();
            }
        }
    }
    std::vector<RoundTrips> figures;
    for (std::size_t i = 0; i < roundTrips.size(); ++i) {
        figures.push_back({count / seconds[i], Summarize(std::move(latencies[i]))});
    }
    return figures;
}

double AsyncCommandsPerSecond(CommandClient& client, int count, int outstanding) {
    std::vector<boost::future<std::string>> replies(outstanding);
    const Clock::time_point start = Clock::now();
    for (int sent = 0; sent < count; sent += outstanding) {
        for (auto& reply : replies) {
            reply = client.requestor.SendCommandAsync("Init", "");
        }
        for (auto& reply : replies) {
            reply.get();
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts deliveries and wakes the waiting thread at its target only, so that waking it costs the
// delivering thread nothing per sample.
class Counter {
public:
    void Add() {
        std::lock_guard lock(mutex);
        if (++count == target) {
            changed.notify_all();
        }
    }
    bool Await(long awaited, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        target = awaited;
        return changed.wait_for(lock, timeout, [&] { return count >= target; });
    }
    long Value() {
        std::lock_guard lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;
    long target = 0;
};

// Probes until the subscription is known to be in place.
void AwaitSubscription(PeerProcess& publisher, Counter& received) {
    while (!received.Await(1, std::chrono::milliseconds(100))) {
        publisher.WriteLine("probe");
    }
}

// The processor time, user and system, that a process has used so far.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, the second field, may hold blanks; the third field follows its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A burst's rate, and the processor time per sample of the publisher and this subscribing process
// together, which shows what a sample costs where the rate also shows what else ran.
struct Burst {
    double perSecond;
    double cpuMicroseconds;
};

// Times a burst of `count` once the subscription is in place.
Burst TimedBurst(PeerProcess& publisher, Counter& received, int count) {
    const auto cpuNow = [&] { return CpuSeconds(publisher.Pid()) + CpuSeconds(getpid()); };
    AwaitSubscription(publisher, received);
    const long before = received.Value();
    const double cpuBefore = cpuNow();
    const Clock::time_point start = Clock::now();
    publisher.WriteLine("go " + std::to_string(count));
    if (!received.Await(before + count, std::chrono::seconds(60))) {
        throw std::runtime_error("only " + std::to_string(received.Value() - before) + " of the samples arrived");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {count / seconds, (cpuNow() - cpuBefore) * 1e6 / count};
}

// A raw PUB/SUB publisher process and this process's subscriber to it, kept for bursts in turns.
class RawSampleStream {
public:
    RawSampleStream() : publisher_(Self(), {"raw-publish"}), subscriber_(context_, zmq::socket_type::sub) {
        subscriber_.set(zmq::sockopt::rcvhwm, 1'000'000);
        subscriber_.set(zmq::sockopt::subscribe, topic);
        subscriber_.set(zmq::sockopt::rcvtimeo, 100);
        subscriber_.connect(publisher_.ReadLine());
        receiving_ = std::thread([this] {
            zmq::message_t frame;
            while (!stop_) {
                if (subscriber_.recv(frame) && subscriber_.recv(frame)) {
                    received_.Add();
                }
            }
        });
    }
    ~RawSampleStream() {
        stop_ = true;
        receiving_.join();
    }
    Burst Measure(int count) { return TimedBurst(publisher_, received_, count); }

private:
    PeerProcess publisher_;
    zmq::context_t context_;
    zmq::socket_t subscriber_;
    Counter received_;
    std::atomic<bool> stop_{false};
    std::thread receiving_;
};

// A state publisher process and a StateSubscriber to it, kept for bursts in turns. The subscriber's
// queue at the publisher holds a whole burst of `count`, in samples and in bytes, which would otherwise
// be cut to the queue's limits when the subscriber falls behind, as it does over CURVE.
class StateSampleStream {
public:
    StateSampleStream(int count, const Security& security)
        : publisher_(Self(), {"publish"},
                     security.ServerEnvironment(fmt::format("kvt.ps.subscriberQueueLength={};kvt.ps.queueBytes={}",
                                                            2 * count, 2 * count * 1024))),
          subscriber_(std::vector<network::uri>{network::uri(publisher_.ReadLine())},
                      [this](auto, const std::string&, const std::string&) { received_.Add(); }, security.client) {}
    Burst Measure(int count) { return TimedBurst(publisher_, received_, count); }

private:
    PeerProcess publisher_;
    Counter received_;
    StateSubscriber subscriber_;
};

// A figure of /proc/PID/status in MiB: "VmHWM" the peak resident memory, "VmRSS" the present one.
double MemoryMiB(pid_t pid, const std::string& figure) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(figure + ":")) {
            return std::stod(line.substr(figure.size() + 1)) / 1024;
        }
    }
    return 0;
}

// How much the publisher's resident memory grows with a burst of `count` samples to a subscriber that
// never reads them.
double NeverReadSamplesMiB(int count) {
    PeerProcess publisher(Self(), {"publish"});
    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, topic);
    const network::uri uri(publisher.ReadLine());
    subscriber.connect(fmt::format("tcp://{}:{}", uri.host(), uri.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = MemoryMiB(publisher.Pid(), "VmRSS");
    publisher.WriteLine("go " + std::to_string(count));
    publisher.ReadLine();
    return MemoryMiB(publisher.Pid(), "VmRSS") - before;
}

struct CrowdFigures {
    double before;
    double full;
    double left;
};

// The publisher's resident memory with `subscribers` connections that never read a burst of `count`
// samples, and after they left; `queueBytes` is the publisher's kvt.ps.queueBytes.
CrowdFigures NeverReadingCrowdMiB(int subscribers, int count, const std::string& queueBytes) {
    PeerProcess publisher(Self(), {"publish"}, {"ORKA_RELAY_PROPERTIES=kvt.ps.queueBytes=" + queueBytes});
    const network::uri uri(publisher.ReadLine());
    CrowdFigures figures{};
    zmq::context_t context;
    {
        std::vector<zmq::socket_t> crowd;
        for (int i = 0; i < subscribers; ++i) {
            zmq::socket_t& subscriber = crowd.emplace_back(context, zmq::socket_type::sub);
            subscriber.set(zmq::sockopt::linger, 0);
            // Little kept at this end: the samples queue up at the publisher.
            subscriber.set(zmq::sockopt::rcvhwm, 1);
            subscriber.set(zmq::sockopt::rcvbuf, 4096);
            subscriber.set(zmq::sockopt::subscribe, topic);
            subscriber.connect(fmt::format("tcp://{}:{}", uri.host(), uri.port()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        figures.before = MemoryMiB(publisher.Pid(), "VmRSS");
        publisher.WriteLine("go " + std::to_string(count));
        publisher.ReadLine();
        figures.full = MemoryMiB(publisher.Pid(), "VmRSS");
    }
    // The publisher frees their queues as it publishes on.
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        publisher.WriteLine("go 1");
        publisher.ReadLine();
    }
    figures.left = MemoryMiB(publisher.Pid(), "VmRSS");
    return figures;
}

struct JoinFigures {
    double seconds;
    long currentStates;
    double publisherBeforeMiB;
    double publisherPeakMiB;
    double subscribersMiB;
};

// `count` subscribers created at once in this process, each with its own connection, until every one
// has received the publisher's current state; the publisher's memory is its own process's. The
// publisher lets them all connect at once, as it would from as many hosts.
JoinFigures JoinAtOnce(int count) {
    PeerProcess publisher(Self(), {"publish"}, {"ORKA_RELAY_PROPERTIES=kvt.connectionsPerSecond=" + std::to_string(count)});
    const network::uri uri(publisher.ReadLine());
    publisher.WriteLine("go 1");
    publisher.ReadLine();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    JoinFigures figures{};
    figures.publisherBeforeMiB = MemoryMiB(publisher.Pid(), "VmRSS");
    const double ownBefore = MemoryMiB(getpid(), "VmRSS");
    Counter current;
    std::atomic<long> changes{0};
    std::vector<std::unique_ptr<StateSubscriber>> subscribers;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        subscribers.push_back(std::make_unique<StateSubscriber>(
            std::vector<network::uri>{uri},
            [&](auto, const std::string&, const std::string&, bool isCurrent) {
                if (isCurrent) {
                    current.Add();
                } else {
                    ++changes;
                }
            },
            StateSubscriber::GapCallback(), Properties()));
    }
    if (!current.Await(count, std::chrono::seconds(60))) {
        throw std::runtime_error("only " + std::to_string(current.Value()) + " subscribers got the current state");
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Duplicates sent for later joiners would have arrived by now; they are dropped, never delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.currentStates = current.Value() + changes;
    figures.subscribersMiB = MemoryMiB(getpid(), "VmRSS") - ownBefore;
    figures.publisherPeakMiB = MemoryMiB(publisher.Pid(), "VmHWM");
    return figures;
}

void ReportJoiners(int count) {
    const JoinFigures join = JoinAtOnce(count);
    fmt::print("  {} subscribers joining at once: all have the current state after {:.3f} s; {} states delivered; "
               "the publisher's memory {:.1f} MiB before, peak {:.1f} MiB; the subscribers' process {:+.1f} MiB\n",
               count, join.seconds, join.currentStates, join.publisherBeforeMiB, join.publisherPeakMiB,
               join.subscribersMiB);
}

struct FloodFigures {
    RoundTrips unloaded;
    RoundTrips flooded;
    long busy;
    double serverPeakMiB;
};

// One client's GetState round trips alone, then while a client in another process floods the server.
FloodFigures Flooded(int roundTrips, int floodCount) {
    PeerProcess server(Self(), {"serve"});
    const std::string uri = server.ReadLine();
    CommandRequestor requestor(network::uri(uri), std::chrono::seconds(30));
    FloodFigures figures{};
    figures.unloaded = Measure(roundTrips, [&] { requestor.SendCommandSync("GetState", ""); });
    PeerProcess flooder(Self(), {"flood", uri, std::to_string(floodCount)});
    flooder.ReadLine();
    figures.flooded = Measure(roundTrips, [&] { requestor.SendCommandSync("GetState", ""); });
    figures.busy = std::stol(flooder.ReadLine());
    figures.serverPeakMiB = MemoryMiB(server.Pid(), "VmHWM");
    return figures;
}

// The bytes a CURVE client sends first on a connection (its greeting and its HELLO), read by a relay
// that stands between a real client and the server at `port`, as someone on the network would record them.
std::string CaptureHello(const std::string& port, const Security& security) {
    constexpr std::size_t greetingAndHello = 64 + 2 + 200;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in relayAddress = Ipv4("127.0.0.1", 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&relayAddress), sizeof relayAddress);
    ::listen(listener, 1);
    socklen_t length = sizeof relayAddress;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&relayAddress), &length);

    CommandRequestor client(network::uri(fmt::format("kvt.rr://127.0.0.1:{}/bench/", ntohs(relayAddress.sin_port))),
                            std::chrono::seconds(30), security.client);
    auto reply = client.SendCommandAsync("GetState", "");
    const int fromClient = ::accept(listener, nullptr, nullptr);
    const int toServer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server = Ipv4("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    ::connect(toServer, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::string captured;
    std::array<pollfd, 2> ends{{{fromClient, POLLIN, 0}, {toServer, POLLIN, 0}}};
    std::array<char, 4096> buffer{};
    while (captured.size() < greetingAndHello && ::poll(ends.data(), ends.size(), 5'000) > 0) {
        for (std::size_t from = 0; from < ends.size(); ++from) {
            if (ends[from].revents & POLLIN) {
                const ssize_t read = ::read(ends[from].fd, buffer.data(), buffer.size());
                if (read <= 0) {
                    throw std::runtime_error("the relay lost the connection before the HELLO");
                }
                ::write(ends[1 - from].fd, buffer.data(), static_cast<std::size_t>(read));
                if (from == 0) {
                    captured.append(buffer.data(), static_cast<std::size_t>(read));
                }
            }
        }
    }
    for (int descriptor : {fromClient, toServer, listener}) {
        ::close(descriptor);
    }
    if (captured.size() < greetingAndHello) {
        throw std::runtime_error("no HELLO was captured");
    }
    return captured.substr(0, greetingAndHello);
}

struct ReplayFigures {
    double serverCpuPercent;
    long established;
    long attempted;
    double medianMicroseconds;
};

// Replays a captured HELLO on `rate` new connections a second from 127.0.0.2 for `seconds`, while an
// allowed client on 127.0.0.1 sends GetState 100 times a second; `gate` is the server's
// kvt.connectionsPerSecond.
ReplayFigures ReplayHello(int rate, int seconds, const std::string& gate) {
    const CurveKeys keys;
    const Security curve = keys.Curve();
    PeerProcess server(Self(), {"serve"}, curve.ServerEnvironment("kvt.connectionsPerSecond=" + gate));
    const network::uri uri(server.ReadLine());
    const std::string hello = CaptureHello(std::string(uri.port()), curve);

    std::atomic<bool> replaying = true;
    std::vector<double> latencies;
    std::thread client([&] {
        CommandRequestor requestor(uri, std::chrono::seconds(30), curve.client);
        // Paced, so that the server's CPU time is mostly the replay's.
        for (Clock::time_point next = Clock::now(); replaying; next += std::chrono::milliseconds(10)) {
            std::this_thread::sleep_until(next);
            const Clock::time_point sent = Clock::now();
            requestor.SendCommandSync("GetState", "");
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
    });

    ReplayFigures figures{};
    const sockaddr_in source = Ipv4("127.0.0.2", 0);
    const sockaddr_in target = Ipv4("127.0.0.1", static_cast<std::uint16_t>(std::stoi(std::string(uri.port()))));
    // Each connection is closed a while after its HELLO, once the server has answered it.
    std::deque<std::pair<Clock::time_point, int>> open;
    const double cpuBefore = CpuSeconds(server.Pid());
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
    for (Clock::time_point next = start; next < end; next += interval) {
        std::this_thread::sleep_until(next);
        if (rate == 0) {
            continue;
        }
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        pollfd connecting{descriptor, POLLOUT, 0};
        int error = -1;
        socklen_t length = sizeof error;
        if (::poll(&connecting, 1, 1) == 1 && ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0 && ::send(descriptor, hello.data(), hello.size(), MSG_NOSIGNAL) > 0) {
            ++figures.established;
        }
        ++figures.attempted;
        open.emplace_back(Clock::now(), descriptor);
        while (!open.empty() && Clock::now() - open.front().first > std::chrono::milliseconds(100)) {
            ::close(open.front().second);
            open.pop_front();
        }
    }
    figures.serverCpuPercent = 100 * (CpuSeconds(server.Pid()) - cpuBefore) /
                               std::chrono::duration<double>(Clock::now() - start).count();
    replaying = false;
    client.join();
    for (const auto& [opened, descriptor] : open) {
        ::close(descriptor);
    }
    figures.medianMicroseconds = Summarize(std::move(latencies)).p50;
    return figures;
}

void ReportReplay(int rate, int seconds) {
    fmt::print("a captured HELLO replayed on {} new connections a second from one address for {} s, while an "
               "allowed client sends GetState\n",
               rate, seconds);
    const ReplayFigures quiet = ReplayHello(0, seconds, "50");
    fmt::print("  no replay                                : server CPU {:5.1f} % of a core, the client's median "
               "{:7.1f} us\n",
               quiet.serverCpuPercent, quiet.medianMicroseconds);
    for (const auto& [name, gate] : {std::pair{"no gate", "1000000"}, std::pair{"default gate", "50"}}) {
        const ReplayFigures replay = ReplayHello(rate, seconds, gate);
        fmt::print("  kvt.connectionsPerSecond {:>7} ({:12}): server CPU {:5.1f} % of a core, the client's median "
                   "{:7.1f} us; {} of {} connections established\n",
                   gate, name, replay.serverCpuPercent, replay.medianMicroseconds, replay.established,
                   replay.attempted);
    }
}

void ReportCrowd(int samples) {
    for (const auto& [name, queueBytes] : {std::pair{"unbounded", "1099511627776"}, std::pair{"default", "67108864"}}) {
        const CrowdFigures crowd = NeverReadingCrowdMiB(40, samples, queueBytes);
        fmt::print("  40 subscribers that never read {} samples, kvt.ps.queueBytes {} ({}): the publisher's memory "
                   "{:.1f} MiB before, {:.1f} MiB full, {:.1f} MiB after they left\n",
                   samples, queueBytes, name, crowd.before, crowd.full, crowd.left);
    }
}

// The latency mode.

long PeerAllocations(PeerProcess& peer) {
    peer.WriteLine("allocations");
    return std::stol(peer.ReadLine());
}

// A latency distribution with the heap allocations per message of both ends.
struct SteadyFigures {
    Percentiles latency;
    double localAllocations;
    double peerAllocations;
};

// Times `count` round trips one by one after a tenth as many to warm up, and counts the allocations of
// this process and of `peer` meanwhile.
template <class RoundTrip>
SteadyFigures SteadyRoundTrips(PeerProcess& peer, int count, RoundTrip roundTrip) {
    Measure(std::max(count / 10, 1), roundTrip);
    const long peerBefore = PeerAllocations(peer);
    const long before = Allocations();
    const RoundTrips measured = Measure(count, roundTrip);
    const double local = static_cast<double>(Allocations() - before) / count;
    return {measured.latency, local, static_cast<double>(PeerAllocations(peer) - peerBefore) / count};
}

SteadyFigures RawCommandLatencies(int count) {
    RawEchoClient client;
    return SteadyRoundTrips(client.echo, count, [&] { client.RoundTrip(); });
}

SteadyFigures CommandLatencies(int count, const Security& security, const std::string& serverProperties = "") {
    CommandClient client(security, serverProperties);
    return SteadyRoundTrips(client.server, count, [&] { client.RoundTrip(); });
}

// The latencies of arriving samples, recorded on the delivery thread and taken by the waiting one.
class Arrivals {
public:
    explicit Arrivals(std::size_t expected) { latencies.reserve(expected); }

    void Add(double microseconds) {
        std::lock_guard lock(mutex);
        latencies.push_back(microseconds);
        changed.notify_all();
    }

    // Whether `count` samples arrived in all within `timeout`.
    bool Reached(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return latencies.size() >= count; });
    }

    // Waits until `count` samples arrived in all; throws when they do not within a minute.
    void Await(std::size_t count) {
        if (!Reached(count, std::chrono::seconds(60))) {
            std::lock_guard lock(mutex);
            throw std::runtime_error(fmt::format("only {} of {} samples arrived", latencies.size(), count));
        }
    }

    std::vector<double> Take() {
        std::lock_guard lock(mutex);
        std::vector<double> taken;
        taken.reserve(latencies.capacity());
        taken.swap(latencies);
        return taken;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> latencies;
};

// Time between samples of a paced stream: the latency of each, not a queue behind a burst.
constexpr std::chrono::microseconds sampleInterval{500};

// Probes until the subscription is in place (a minute at most), and forgets the probes.
void AwaitSubscription(PeerProcess& publisher, Arrivals& arrivals) {
    for (int probes = 1; !arrivals.Reached(1, std::chrono::milliseconds(100)); ++probes) {
        if (probes > 600) {
            throw std::runtime_error("no probe arrived within a minute: the subscriber could not connect");
        }
        publisher.WriteLine("probe");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    arrivals.Take();
}

// Publishes `count` paced samples after a tenth as many to warm up; returns their latencies and the
// allocations per sample of the subscriber (this process) and of the publisher.
SteadyFigures PacedStream(PeerProcess& publisher, Arrivals& arrivals, int count) {
    AwaitSubscription(publisher, arrivals);
    const auto pace = [&](int samples) {
        publisher.WriteLine(fmt::format("pace {} {}", samples, sampleInterval.count()));
        publisher.ReadLine();
        arrivals.Await(static_cast<std::size_t>(samples));
    };
    pace(std::max(count / 10, 1));
    arrivals.Take();
    const long peerBefore = PeerAllocations(publisher);
    const long before = Allocations();
    pace(count);
    const double local = static_cast<double>(Allocations() - before) / count;
    const double peer = static_cast<double>(PeerAllocations(publisher) - peerBefore) / count;
    return {Summarize(arrivals.Take()), local, peer};
}

SteadyFigures RawStateLatencies(int count) {
    PeerProcess publisher(Self(), {"raw-publish"});
    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::subscribe, topic);
    subscriber.set(zmq::sockopt::rcvtimeo, 100);
    subscriber.connect(publisher.ReadLine());
    Arrivals arrivals(static_cast<std::size_t>(count));
    std::atomic<bool> stop{false};
    std::thread receiving([&] {
        zmq::message_t frame;
        while (!stop) {
            if (subscriber.recv(frame) && subscriber.recv(frame)) {
                std::int64_t published = 0;
                std::memcpy(&published, frame.data(), sizeof published);
                arrivals.Add(MicrosecondsSince(PublishTime(std::chrono::nanoseconds(published))));
            }
        }
    });
    const SteadyFigures figures = PacedStream(publisher, arrivals, count);
    stop = true;
    receiving.join();
    return figures;
}

StateSubscriber::Callback Recorder(Arrivals& arrivals) {
    return [&arrivals](PublishTime published, const std::string&, const std::string&) {
        arrivals.Add(MicrosecondsSince(published));
    };
}

// `publisherProperties` go to the publisher's environment, `subscriberProperties` to the subscriber.
SteadyFigures StateLatencies(int count, const Security& security, const std::string& publisherProperties = "",
                             const Properties& subscriberProperties = {}) {
    PeerProcess publisher(Self(), {"publish"}, security.ServerEnvironment(publisherProperties));
    Arrivals arrivals(static_cast<std::size_t>(count));
    Properties properties = security.client;
    properties.insert(subscriberProperties.begin(), subscriberProperties.end());
    StateSubscriber subscriber(std::vector<network::uri>{network::uri(publisher.ReadLine())}, Recorder(arrivals),
                               properties);
    return PacedStream(publisher, arrivals, count);
}

void PrintSteady(const std::string& name, const SteadyFigures& figures) {
    fmt::print("  {:18} {}   allocations {:.1f} + {:.1f}\n", name, Describe(figures.latency), figures.localAllocations,
               figures.peerAllocations);
}

struct LoadFigures {
    double perSecond;
    Percentiles latency;
};

// `clients` threads, each with its own requestor, send `perClient` commands one at a time to `uri`:
// back to back when `rate` is 0, else together `rate` a second at steady intervals. A latency counts
// from the time the command was due, so that a late reply also delays the commands behind it, as it
// would a steady-rate client's. `connected` runs once every requestor has connected, before the first
// command.
LoadFigures CommandLoad(const std::string& uri, const Properties& properties, int clients, int perClient,
                        double rate, const std::function<void()>& connected = [] {}) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::latch ready(clients + 1);
    std::latch go(1);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(rate > 0 ? clients / rate : 0));
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            CommandRequestor requestor(network::uri(uri), std::chrono::seconds(30), properties);
            requestor.SendCommandSync("Init", "");
            std::vector<double>& mine = latencies[static_cast<std::size_t>(client)];
            mine.reserve(static_cast<std::size_t>(perClient));
            ready.count_down();
            go.wait();
            Clock::time_point due = start + interval * client / clients;
            for (int i = 0; i < perClient; ++i, due += interval) {
                if (interval.count() == 0) {
                    due = Clock::now();
                }
                std::this_thread::sleep_until(due);
                requestor.SendCommandSync("Init", "");
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
            }
        });
    }
    ready.arrive_and_wait();
    connected();
    start = Clock::now();
    go.count_down();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const std::vector<double>& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return {static_cast<double>(all.size()) / seconds, Summarize(std::move(all))};
}

void PrintLoaded(const std::string& name, const Percentiles& latency) {
    fmt::print("  {:18} {}   p99.9 {} 10 x p50\n", name, Describe(latency), latency.p999 <= 10 * latency.p50 ? "<=" : ">");
}

// 64 clients at half the rate they reach back to back, against a component that publishes its state
// meanwhile; `how` names the security in the report.
void ReportLoad(int count, const std::string& how, const Security& security) {
    constexpr int clients = 64;
    PeerProcess component(Self(), {"serve-publish"}, security.ServerEnvironment());
    const std::string commandUri = component.ReadLine();
    const std::string stateUri = component.ReadLine();
    const LoadFigures maximum = CommandLoad(commandUri, security.client, clients, std::max(count / clients, 1), 0);
    const double rate = maximum.perSecond / 2;
    const int perClient = std::max(5 * count / clients, 1);
    const auto samples = static_cast<int>(0.9 * clients * perClient / rate * 1e6 / sampleInterval.count());

    Arrivals arrivals(static_cast<std::size_t>(samples));
    StateSubscriber subscriber(std::vector<network::uri>{network::uri(stateUri)}, Recorder(arrivals),
                               security.client);
    AwaitSubscription(component, arrivals);
    // The samples start once the clients have connected: a connection's handshake is not the steady load.
    const LoadFigures loaded = CommandLoad(commandUri, security.client, clients, perClient, rate, [&] {
        component.WriteLine(fmt::format("pace {} {}", samples, sampleInterval.count()));
    });
    component.ReadLine();
    arrivals.Await(static_cast<std::size_t>(samples));

    fmt::print("under load{}: {} clients send {} commands back to back ({:.0f} /s), then {} at half that rate "
               "({:.0f} /s reached), while the component publishes a sample every {} us\n",
               how, clients, clients * std::max(count / clients, 1), maximum.perSecond, clients * perClient,
               loaded.perSecond, sampleInterval.count());
    PrintLoaded("commands", loaded.latency);
    PrintLoaded("state samples", Summarize(arrivals.Take()));
}

void ReportLatency(int count) {
    const CurveKeys keys;
    const Security plain;
    const Security curve = keys.Curve();
    fmt::print("command round trips, one outstanding ({} each); allocations per command of client + server\n", count);
    PrintSteady("raw DEALER/ROUTER", RawCommandLatencies(count));
    PrintSteady("SendCommandSync", CommandLatencies(count, plain));
    PrintSteady("over CURVE", CommandLatencies(count, curve));
    fmt::print("state samples, publish to callback, one every {} us ({} each); allocations per sample of "
               "subscriber + publisher\n",
               sampleInterval.count(), count);
    PrintSteady("raw PUB/SUB", RawStateLatencies(count));
    PrintSteady("StatePublisher", StateLatencies(count, plain));
    PrintSteady("over CURVE", StateLatencies(count, curve));
    ReportLoad(count, "", plain);
    ReportLoad(count, " over CURVE", curve);
}

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        throw std::system_error(errno, std::generic_category(), "sched_getaffinity");
    }
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            allowed.push_back(cpu);
        }
    }
    return allowed;
}

// Command round trips as they come, then with the server's serving and ZeroMQ I/O threads on one CPU
// (kvt.rr.serverCpus, kvt.rr.serverPriority, kvt.ioCpus, kvt.ioPriority) and the client's thread on
// another, all at SCHED_FIFO priority 50, alternating twice: what placement does to the tail while
// other processes compete for the cores. The client's I/O thread, started before, stays as it came.
// Then paced state samples in the same way, the publisher's I/O threads on the server's CPU and the
// subscription's delivery thread (kvt.ps.deliveryCpus, kvt.ps.deliveryPriority) on the client's; the
// publishing thread, the publisher's main one, stays as it came.
void ReportPlacement(int count) {
    const std::vector<int> cpus = AllowedCpus();
    const int serverCpu = cpus.back();
    affine::NumaPolicies client;
    client.cpuAffinity = std::vector<int>{cpus.front()};
    client.schedulingPriority = 50;
    std::string serverProperties = fmt::format(
        "kvt.rr.serverCpus={0};kvt.rr.serverPriority=50;kvt.ioCpus={0};kvt.ioPriority=50", serverCpu);
    try {
        affine::MakeThread("placement", client, std::packaged_task<void()>([] {})).join();
    } catch (const std::system_error& error) {
        fmt::print("real-time priorities are not allowed here ({}): CPUs only\n", error.what());
        client.schedulingPriority.reset();
        serverProperties = fmt::format("kvt.rr.serverCpus={0};kvt.ioCpus={0}", serverCpu);
    }
    fmt::print("command round trips, one outstanding ({} each); placed: server on CPU {}, client on CPU {}{}\n", count,
               serverCpu, cpus.front(), client.schedulingPriority ? ", both SCHED_FIFO 50" : "");
    const Security plain;
    for (int round = 0; round < 2; ++round) {
        PrintSteady("as they come", CommandLatencies(count, plain));
        SteadyFigures placed;
        std::packaged_task<void()> measure([&] { placed = CommandLatencies(count, plain, serverProperties); });
        affine::MakeThread("placed client", client, std::move(measure)).join();
        PrintSteady("placed", placed);
    }

    std::string publisherProperties = fmt::format("kvt.ioCpus={}", serverCpu);
    Properties delivery{{"kvt.ps.deliveryCpus", std::to_string(cpus.front())}};
    if (client.schedulingPriority) {
        publisherProperties += ";kvt.ioPriority=50";
        delivery["kvt.ps.deliveryPriority"] = "50";
    }
    fmt::print("state samples, publish to callback, one every {} us ({} each); placed: the publisher's I/O thread on "
               "CPU {}, the delivery thread on CPU {}{}\n",
               sampleInterval.count(), count, serverCpu, cpus.front(),
               client.schedulingPriority ? ", both SCHED_FIFO 50" : "");
    for (int round = 0; round < 2; ++round) {
        PrintSteady("as they come", StateLatencies(count, plain));
        PrintSteady("placed", StateLatencies(count, plain, publisherProperties, delivery));
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Bursts of `count` commands with 1000 outstanding, raw, plain and over CURVE in turns, as the samples are.
void ReportPipelined(int count, RawEchoClient& raw, CommandClient& plain, CommandClient& curve) {
    constexpr int turns = 5;
    constexpr int outstanding = 1000;
    std::vector<double> rawRates, plainRates, curveRates, ratios, curveRatios;
    for (int turn = 0; turn < turns; ++turn) {
        rawRates.push_back(RawPipelinedPerSecond(raw, count, outstanding));
        plainRates.push_back(AsyncCommandsPerSecond(plain, count, outstanding));
        curveRates.push_back(AsyncCommandsPerSecond(curve, count, outstanding));
        ratios.push_back(plainRates.back() / rawRates.back());
        curveRatios.push_back(curveRates.back() / plainRates.back());
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print("{} outstanding ({} each, {} turns, medians)\n", outstanding, count, turns);
    fmt::print("  raw DEALER/ROUTER    {:>10.0f} /s\n", Median(rawRates));
    fmt::print("  SendCommandAsync     {:>10.0f} /s   (ratio to raw {:.2f}, {:.2f} to {:.2f}, goal >= 0.5)\n",
               Median(plainRates), Median(ratios), *lowest, *highest);
    fmt::print("  over CURVE           {:>10.0f} /s   (ratio to plain {:.2f})\n", Median(curveRates),
               Median(curveRatios));
}

// Round trips one at a time, then 5 * `roundTrips` with 1000 outstanding, each next to raw ZeroMQ.
void ReportCommands(int roundTrips, const Security& plain, const Security& curve) {
    RawEchoClient rawClient;
    CommandClient plainClient(plain);
    CommandClient curveClient(curve);
    const std::vector<RoundTrips> figures = MeasureInTurns(
        roundTrips, {[&] { rawClient.RoundTrip(); }, [&] { plainClient.RoundTrip(); }, [&] { curveClient.RoundTrip(); }});
    const RoundTrips& raw = figures[0];
    const RoundTrips& commands = figures[1];
    const RoundTrips& curveCommands = figures[2];
    fmt::print("round trips, one outstanding ({} each, in turns)\n", roundTrips);
    fmt::print("  raw DEALER/ROUTER    {:>10.0f} /s   median {:7.1f} us\n", raw.perSecond, raw.latency.p50);
    fmt::print("  SendCommandSync      {:>10.0f} /s   median {:7.1f} us   (ratio to raw {:.2f}, goal <= 1.2)\n",
               commands.perSecond, commands.latency.p50, commands.latency.p50 / raw.latency.p50);
    fmt::print("  over CURVE           {:>10.0f} /s   median {:7.1f} us   (ratio to raw {:.2f}, goal <= 1.2)\n",
               curveCommands.perSecond, curveCommands.latency.p50, curveCommands.latency.p50 / raw.latency.p50);

    ReportPipelined(roundTrips * 5, rawClient, plainClient, curveClient);
}

// Bursts of `samples` through raw PUB/SUB, state samples in plain text and over CURVE, taken in turns
// so that a change in the machine's load weighs on all alike; each ratio is that of one turn.
void ReportSampleRates(int samples) {
    constexpr int turns = 5;
    const CurveKeys keys;
    RawSampleStream raw;
    StateSampleStream plain(samples, Security());
    StateSampleStream curve(samples, keys.Curve());
    std::vector<double> rawRates, plainRates, curveRates, ratios, curveRatios, rawCpu, plainCpu, curveCpu;
    const auto measure = [samples](auto& stream, std::vector<double>& rates, std::vector<double>& cpu) {
        const Burst burst = stream.Measure(samples);
        rates.push_back(burst.perSecond);
        cpu.push_back(burst.cpuMicroseconds);
    };
    for (int turn = 0; turn < turns; ++turn) {
        measure(raw, rawRates, rawCpu);
        measure(plain, plainRates, plainCpu);
        measure(curve, curveRates, curveCpu);
        ratios.push_back(plainRates.back() / rawRates.back());
        curveRatios.push_back(curveRates.back() / rawRates.back());
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print("samples, publisher to subscriber ({} each, {} turns, medians)\n", samples, turns);
    fmt::print("  raw PUB/SUB          {:>10.0f} /s   CPU {:.2f} us a sample\n", Median(rawRates), Median(rawCpu));
    fmt::print("  StatePublisher       {:>10.0f} /s   CPU {:.2f} us a sample\n", Median(plainRates), Median(plainCpu));
    fmt::print("  ratio                {:>10.2f}      {:.2f} to {:.2f} (goal >= 0.9); CPU ratio {:.2f}\n", Median(ratios),
               *lowest, *highest, Median(plainCpu) / Median(rawCpu));
    fmt::print("  over CURVE           {:>10.0f} /s   CPU {:.2f} us a sample (rate's ratio to raw {:.2f})\n",
               Median(curveRates), Median(curveCpu), Median(curveRatios));
}

void Report(int roundTrips, int samples) {
    const CurveKeys keys;
    const Security plain;
    const Security curve = keys.Curve();
    ReportCommands(roundTrips, plain, curve);

    ReportSampleRates(samples);
    fmt::print("  a subscriber that never reads {} samples: the publisher's memory {:+.1f} MiB\n", samples * 5,
               NeverReadSamplesMiB(samples * 5));

    ReportCrowd(samples);
    ReportJoiners(100);

    const FloodFigures flood = Flooded(roundTrips / 10, roundTrips * 25);
    fmt::print("GetState of one client while another floods {} commands\n", roundTrips * 25);
    fmt::print("  alone                            median {:7.1f} us\n", flood.unloaded.latency.p50);
    fmt::print("  during the flood                 median {:7.1f} us   (ratio {:.2f}, goal <= 10)\n",
               flood.flooded.latency.p50, flood.flooded.latency.p50 / flood.unloaded.latency.p50);
    fmt::print("  flood commands answered busy {:>10}\n", flood.busy);
    fmt::print("  server's peak resident memory {:>7.1f} MiB\n", flood.serverPeakMiB);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "serve") {
            Serve();
        } else if (mode == "raw-echo") {
            RawEcho();
        } else if (mode == "publish") {
            Publish();
        } else if (mode == "raw-publish") {
            RawPublish();
        } else if (mode == "serve-publish") {
            ServeAndPublish();
        } else if (mode == "commands") {
            const CurveKeys keys;
            ReportCommands(argc > 2 ? std::stoi(argv[2]) : 20'000, Security{}, keys.Curve());
        } else if (mode == "pipelined") {
            const CurveKeys keys;
            RawEchoClient raw;
            CommandClient plain(Security{});
            CommandClient curve(keys.Curve());
            ReportPipelined(argc > 2 ? std::stoi(argv[2]) : 100'000, raw, plain, curve);
        } else if (mode == "latency") {
            ReportLatency(argc > 2 ? std::stoi(argv[2]) : 20'000);
        } else if (mode == "placed") {
            ReportPlacement(argc > 2 ? std::stoi(argv[2]) : 20'000);
        } else if (mode == "flood" && argc == 4) {
            Flood(argv[2], std::stoi(argv[3]));
        } else if (mode == "replay") {
            ReportReplay(argc > 2 ? std::stoi(argv[2]) : 1'000, argc > 3 ? std::stoi(argv[3]) : 10);
        } else if (mode == "samples") {
            ReportSampleRates(argc > 2 ? std::stoi(argv[2]) : 200'000);
        } else if (mode == "crowd") {
            ReportCrowd(argc > 2 ? std::stoi(argv[2]) : 200'000);
        } else if (mode == "joiners") {
            ReportJoiners(argc > 2 ? std::stoi(argv[2]) : 100);
        } else if (mode == "-h" || mode == "--help") {
            std::cout << usage;
        } else {
            Report(argc > 1 ? std::stoi(argv[1]) : 20'000, argc > 2 ? std::stoi(argv[2]) : 200'000);
        }
    } catch (const std::exception& error) {
        PrintNestedExceptions(std::cerr, error);
        return 1;
    }
    return 0;
}
