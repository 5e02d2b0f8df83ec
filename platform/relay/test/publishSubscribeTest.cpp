/*
 * Exercises kvt publishing and subscribing over loopback TCP: delivery in order, the current
 * sample for late joiners, reachability reports, closing publishers and the placement of delivery
 * threads. Publishers bind port 0, and subscribers take the real address from getUri(). Callbacks
 * run outside the test's own thread, so they hand their data to Received, Reachability or locals
 * guarded by a mutex, on which the test waits with a time limit. These collectors are declared
 * before the subscription that refers to them, so that the subscription ends first.
 */
#include "relayTestSupport.hpp"

#include <orka/relay/relay.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace orka::relay;
using namespace orka::relay::test;
using namespace std::chrono_literals;

// Collects the samples a subscription delivers; "probe" samples are only counted, since a late one
// may arrive after the test has gone on.
struct Received {
    // Called by the delivering thread. Sample and timestamp are appended under one lock, so equal
    // indexes belong together.
    void add(double timestamp, const std::string& sample) {
        std::lock_guard lock(mutex);
        if (sample == "probe") {
            ++probes;
        } else {
            samples.push_back(sample);
            timestamps.push_back(timestamp);
        }
        changed.notify_all();
    }
    // The count never goes down, so this is true at once after the first probe. False after the
    // timeout tells the caller to publish another.
    bool awaitProbe(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return probes > 0; });
    }
    // Asks for at least `count`, since more samples may arrive before the waiting thread wakes.
    // Whoever reads the samples afterwards must take the mutex again.
    bool awaitCount(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return samples.size() >= count; });
    }
    // Looks only at the newest sample, so others may come before it, but a sample that is already
    // followed by another is not found.
    bool awaitLast(const std::string& sample) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return !samples.empty() && samples.back() == sample; });
    }

    // Guards all the fields below. Tests that read the samples directly lock it themselves.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t probes = 0;
    std::vector<std::string> samples;
    std::vector<double> timestamps;
};

// Changes one property in a copy of the relay's defaults. With port 0 in `uri`, the address in use
// has to be read from the returned channel.
std::unique_ptr<ps::PublicationChannel> publisherOn(Relay& relay, const std::string& uri) {
    Properties properties = relay.getDefaultProperties();
    properties["kvt.ps.slowJoinerDelayMs"] = "200";
    return relay.createPublicationChannel(network::uri(uri), {}, properties);
}

// A publisher of `topic` at the endpoint of `publisher`, which publishes on "/state".
std::unique_ptr<ps::PublicationChannel> neighbourOf(Relay& relay, const ps::PublicationChannel& publisher,
                                                    const std::string& topic) {
    // Cuts the six characters of "/state" off the end and appends the topic: an address ending in
    // ":5000/state" with "/busy" gives one ending in ":5000/busy". The URI of `publisher` must
    // therefore end in "/state".
    std::string address = publisher.getUri().string();
    address.resize(address.size() - std::string("/state").size());
    return relay.createPublicationChannel(network::uri(address + topic), {}, relay.getDefaultProperties());
}

TEST(PublishSubscribe, ABurstArrivesWholeAndInOrderOnItsTopicOnly) {
    auto relay = loadRelay("kvt", {});
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    // "/states" begins with "/state", and ZeroMQ matches subscriptions by prefix, so this
    // neighbour would show up if topics were compared by their beginning only.
    auto otherTopic = neighbourOf(*relay, *publisher, "/states");

    Received received;
    auto source = relay->createTopicSource(publisher->getUri(), {}, {});
    auto subscription = source->subscribe(
        [&](double timestamp, bool, std::uint64_t, const std::string& sample) { received.add(timestamp, sample); }, {},
        {});
    // The subscription reaches the publisher asynchronously: publish probes until one arrives.
    do {
        publisher->send("probe", 0ms);
    } while (!received.awaitProbe(100ms));

    constexpr int burst = 10'000;
    for (int i = 0; i < burst; ++i) {
        // Puts a foreign sample before each of the burst, so that a leak or a mix-up between the
        // topics would break the sequence.
        otherTopic->send("other", 0ms);
        EXPECT_TRUE(publisher->send(std::to_string(i), 0ms));
    }
    EXPECT_TRUE(received.awaitCount(burst));
    // The subscription is still alive and could add to the vectors while they are read.
    std::lock_guard lock(received.mutex);
    // awaitCount is content with more than the burst; this also rules out extra samples such as
    // "other".
    ASSERT_EQ(received.samples.size(), burst);
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(received.samples[i], std::to_string(i));
    }
    EXPECT_GT(received.timestamps.back(), 1e9);
    EXPECT_LE(received.timestamps.front(), received.timestamps.back());
}

// A send may take in the news of a subscription before the publisher's watching thread sees it: each
// subscriber that joins while another topic of the endpoint is busy must still get its topic's current
// sample.
TEST(PublishSubscribe, SubscribersJoiningWhileAnotherTopicIsBusyGetTheCurrentSample) {
    auto relay = loadRelay("kvt", {});
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    auto busyTopic = neighbourOf(*relay, *publisher, "/busy");
    // Sent before there is any subscriber, so a joiner can get it only as the sample kept for the
    // topic.
    publisher->send("current", 0ms);
    // Atomic because the sending thread reads it while the test clears it.
    std::atomic<bool> busy{true};
    std::thread sending([&] {
        while (busy) {
            busyTopic->send("busy", 0ms);
        }
    });
    for (int joiner = 0; joiner < 50; ++joiner) {
        SCOPED_TRACE("joiner " + std::to_string(joiner));
        // A new collector and subscription in each pass. The subscription is declared later and so
        // destroyed first, before the collector its callback writes to.
        Received received;
        auto subscription = relay->createTopicSource(publisher->getUri(), {}, {})->subscribe(
            [&](double timestamp, bool, std::uint64_t, const std::string& sample) { received.add(timestamp, sample); },
            {}, {});
        // Must not become an ASSERT: leaving the test here would destroy a thread that was not
        // joined, which ends the whole process.
        EXPECT_TRUE(received.awaitLast("current"));
    }
    busy = false;
    sending.join();
}

// Two publishers of one topic in a process share its current sample: the one that closes first takes
// it away from neither the other nor the subscribers that join later.
TEST(PublishSubscribe, TheCurrentSampleOfATopicOutlivesTheFirstOfItsTwoPublishersToClose) {
    auto relay = loadRelay("kvt", {});
    auto first = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    // Cuts off the topic and puts the same one back, which gives a second publisher with the URI
    // of the first.
    auto second = neighbourOf(*relay, *first, "/state");
    first->send("from the first", 0ms);
    second->send("from the second", 0ms);
    // The subscription below starts only after this, so what it receives first must have been kept
    // beyond the first publisher's end.
    first.reset();
    Received received;
    auto subscription = relay->createTopicSource(second->getUri(), {}, {})->subscribe(
        [&](double timestamp, bool, std::uint64_t, const std::string& sample) { received.add(timestamp, sample); }, {},
        {});
    EXPECT_TRUE(received.awaitLast("from the second"));
    second->send("later", 0ms);
    EXPECT_TRUE(received.awaitLast("later"));
}

// The reachability reports of a subscription, in order.
struct Reachability {
    void add(bool reachable) {
        std::lock_guard lock(mutex);
        reports.push_back(reachable);
        changed.notify_all();
    }
    // Compares the whole history, not just the latest state: {true, true, false} does not satisfy
    // a wait for {true, false}. A surplus report therefore makes the wait fail after ten seconds.
    bool await(std::vector<bool> expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return reports == expected; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reports;
};

// A loopback TCP port on which nothing listens, or with `listening` one whose connections are accepted
// by the kernel and never answered, as by a frozen process.
class SilentPort {
public:
    explicit SilentPort(bool listening) : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port is left at 0, so bind takes a free one and getsockname writes it back into the
        // same address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Without listen the port stays reserved by this socket while connections to it are
        // refused, so no other process can take it during the test.
        if (listening) {
            ::listen(descriptor_, 16);
        }
    }
    ~SilentPort() { ::close(descriptor_); }

    std::string topic() const { return "kvt.ps://127.0.0.1:" + std::to_string(port_) + "/state"; }

private:
    int descriptor_;
    int port_ = 0;
};

TEST(PublishSubscribe, ASubscriptionNumbersTheSamplesAndReportsWhetherItReachesItsPublisher) {
    auto relay = loadRelay("kvt", {});
    Properties properties = relay->getDefaultProperties();
    // Shortens the time until a lost connection is reported. It is passed to the subscription
    // only; the publisher is created with its own properties.
    properties["kvt.ps.heartbeatMs"] = "100";
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    Reachability reachability;
    std::vector<std::uint64_t> numbers;
    std::mutex mutex;
    std::condition_variable arrived;
    auto subscription = relay->createTopicSource(publisher->getUri(), {}, properties)
                            ->subscribe([&](double, bool, std::uint64_t number, const std::string&) {
                                std::lock_guard lock(mutex);
                                numbers.push_back(number);
                                arrived.notify_all();
                            },
                                        {}, [&](bool reachable) { reachability.add(reachable); });
    // Samples are sent only after this report; sent before the subscription is in place, the first
    // could go by unseen.
    EXPECT_TRUE(reachability.await({true}));
    publisher->send("first", 0ms);
    publisher->send("second", 0ms);
    {
        // Both arrive, numbered in the order sent, before the publisher closes.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, 10s, [&] { return numbers.size() >= 2; }));
        // The numbers belong to the subscription and start at 1.
        EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
    }
    // Destroying the channel closes the connection. This is the only event that may add a report
    // after the first.
    publisher.reset();
    // Lost once the closed connection stays closed for a heartbeat interval.
    EXPECT_TRUE(reachability.await({true, false}));
}

TEST(PublishSubscribe, APublisherThatIsNotThereOrDoesNotAnswerIsReportedUnreachable) {
    auto relay = loadRelay("kvt", {});
    Properties properties = relay->getDefaultProperties();
    properties["kvt.ps.heartbeatMs"] = "100";
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "a listener that never answers" : "nothing listening");
        // Declared before the subscription, so the port stays taken until that has ended.
        const SilentPort port(listening);
        Reachability reachability;
        auto subscription = relay->createTopicSource(network::uri(port.topic()), {}, properties)
                                ->subscribe([](double, bool, std::uint64_t, const std::string&) {}, {},
                                            [&](bool reachable) { reachability.add(reachable); });
        // In the listening case the TCP connection does come about. The history must still be just
        // {false}, so a connection without an answer may not be reported as reachable first.
        EXPECT_TRUE(reachability.await({false}));
    }
}

TEST(PublishSubscribe, APublisherThatClosesRightAfterPublishingStillDeliversItsLastSamples) {
    auto relay = loadRelay("kvt", {});
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    Received received;
    auto subscription = relay->createTopicSource(publisher->getUri(), {}, {})->subscribe(
        [&](double timestamp, bool, std::uint64_t, const std::string& sample) { received.add(timestamp, sample); }, {},
        {});
    do {
        publisher->send("probe", 0ms);
    } while (!received.awaitProbe(100ms));
    // Within the subscriber's queue at the publisher, so that only closing could lose any.
    constexpr int last = 50'000;
    // Counts from 1, so that the final sample is the text of `last`.
    for (int i = 1; i <= last; ++i) {
        publisher->send(std::to_string(i), 0ms);
    }
    // Most of the samples may still be queued here, so closing has to let them go out first.
    publisher.reset();
    // Only the final sample is checked, and it has five seconds to arrive.
    EXPECT_TRUE(received.awaitLast(std::to_string(last)));
}

TEST(PublishSubscribe, ADeliveryThreadIsPlacedOnTheCpusItsPropertiesNameOrTheSubscriptionIsRefused) {
    auto relay = loadRelay("kvt", {});
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    // Gives the new subscription a sample to deliver, without which its callback would not run and
    // nothing would be checked.
    publisher->send("current", 0ms);
    const int allowed = FirstAllowedCpu();
    std::atomic<bool> pinned{false};
    Received received;
    auto subscription = relay->createTopicSource(publisher->getUri(), {}, {{"kvt.ps.deliveryCpus", std::to_string(allowed)}})
                            ->subscribe([&](double timestamp, bool, std::uint64_t, const std::string& sample) {
                                // Has to be asked inside the callback, which runs on the delivery
                                // thread. It is stored before add() wakes the test, so the value
                                // is there when awaitLast returns.
                                pinned = PinnedTo(0, allowed);
                                received.add(timestamp, sample);
                            },
                                        {}, {});
    EXPECT_TRUE(received.awaitLast("current"));
    EXPECT_TRUE(pinned);

    // Pairs of properties and the text their error must contain: a word that is no CPU list, a
    // well-formed list the thread cannot be pinned to, and a priority one above the highest
    // permitted.
    const std::pair<Properties, std::string> refused[] = {
        {{{"kvt.ps.deliveryCpus", "first"}}, "'kvt.ps.deliveryCpus' must name CPUs: 'first' is no list of CPUs"},
        {{{"kvt.ps.deliveryCpus", "1023"}}, "cannot place its delivery thread as kvt.ps.deliveryCpus and "
                                            "kvt.ps.deliveryPriority ask: thread 'kvt placement': cannot be pinned to "
                                            "CPUs 1023"},
        {{{"kvt.ps.deliveryPriority", "100"}}, "'kvt.ps.deliveryPriority' must be a real-time priority from 1 to 99, "
                                               "not '100'"},
    };
    for (const auto& [properties, text] : refused) {
        try {
            // The error has to come out of these calls on the test's own thread, where the caller
            // can catch it, not later during delivery.
            relay->createTopicSource(publisher->getUri(), {}, properties)->subscribe([](auto...) {}, {}, {});
            ADD_FAILURE() << text << ": no error";
        } catch (const RelayException& error) {
            // Searches for the text within the message, so the relay may put more around it.
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
}

TEST(PublishSubscribe, ReportsWhatItCannotDo) {
    auto relay = loadRelay("kvt", {});
    Properties properties = relay->getDefaultProperties();
    // A word where a number of milliseconds is needed has to be refused when the channel is
    // created.
    properties["kvt.ps.slowJoinerDelayMs"] = "soon";
    EXPECT_THROW(relay->createPublicationChannel(network::uri("kvt.ps://127.0.0.1:0/t"), {}, properties), RelayException);
    // The scheme kvt.rr is the one for requests and replies, so it cannot name a topic.
    EXPECT_THROW(relay->createTopicSource(network::uri("kvt.rr://127.0.0.1:5/t"), {}, {}), RelayException);
}

}  // namespace
