/*
 * Exercises state topics over loopback connections, with publisher and subscriber in separate
 * processes or in this one, and once with hand-built bytes from a bare ZeroMQ socket. A subscriber
 * in this process hands its states to an Inbox, whose mutex and condition variable let the test
 * thread wait for them; a subscriber in a child process prints lines the test reads. A published
 * state is lost to a subscriber whose connection is not up yet, so the tests first wait for a
 * probe or a first line before they count on delivery. An Inbox is declared before the subscribers
 * that call into it, and so outlives them.
 */
#include "curveKeyFiles.hpp"

#include <zorix/testSupport/childProcess.hpp>

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/statePublisher.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <orka/relay/wireCodec.hpp>

#include <zmq.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <condition_variable>
#include <map>
#include <set>

namespace {

using namespace zorix::componentFramework;
using zorix::testSupport::PeerProcess;
using namespace std::chrono_literals;
using TimePoint = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;

struct Delivered {
    TimePoint time;
    std::string name;
    std::string state;
};

// Collects what a StateSubscriber delivers, from any number of delivery threads. The "probe" states
// are only counted by publisher, since a late one may arrive after the test has gone on.
class Inbox {
public:
    // The returned function keeps a pointer to this inbox, so the inbox must neither move nor be
    // destroyed while a subscriber can still call it.
    StateSubscriber::Callback Callback() {
        return [this](TimePoint time, const std::string& name, const std::string& state) {
            std::lock_guard lock(mutex);
            if (state == "probe") {
                ++probes[name];
            } else {
                delivered.push_back({time, name, state});
            }
            changed.notify_all();
        };
    }

    bool AwaitProbe(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The count is never reset: once a probe from this name has come, later calls return true
        // at once, and a timeout of 0ms merely asks whether one came. Asking about an unknown name
        // inserts it with count 0.
        return changed.wait_for(lock, timeout, [&] { return probes[name] > 0; });
    }

    // Returns true as soon as at least `count` states are there, so a test that needs an exact
    // number must also check the size of the snapshot.
    bool AwaitCount(std::size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return delivered.size() >= count; });
    }

    // Returns a copy made under the lock, which stays stable while further states arrive.
    std::vector<Delivered> Snapshot() {
        std::lock_guard lock(mutex);
        return delivered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> probes;
    std::vector<Delivered> delivered;
};

// A peer publishing as `name`, with the subscription of the inbox known to reach it.
class Publishing {
public:
    explicit Publishing(const std::string& name, const std::vector<std::string>& environment = {})
        : name(name),
          peer(MESSAGING_PEER, {"publish", "kvt.ps://127.0.0.1:0/state", name}, environment),
          uri(peer.ReadLine()) {}

    // Publishes "probe" until one has reached the inbox.
    void ProbeUntilDelivered(Inbox& inbox) {
        // A probe published before the subscription is up is dropped, hence a new one per attempt.
        // 300 attempts of 100 ms give up after about 30 s.
        for (int attempt = 0; attempt < 300; ++attempt) {
            peer.WriteLine("state probe");
            if (inbox.AwaitProbe(name, 100ms)) {
                return;
            }
        }
        throw std::runtime_error("no probe arrived from " + uri.string());
    }

    // The declaration order matters, as members are initialised in it: the peer must be running
    // before its first line, the URI with the port it really got in place of 0, can be read.
    std::string name;
    PeerProcess peer;
    network::uri uri;
};

TEST(StateTopic, AStateArrivesWithItsTimeAndPublisherName) {
    Publishing publishing("compA");
    Inbox inbox;
    StateSubscriber subscriber(publishing.uri, inbox.Callback());
    publishing.ProbeUntilDelivered(inbox);

    const TimePoint before = chronon::Chronon::now();
    publishing.peer.WriteLine("state On::Operational");
    ASSERT_TRUE(inbox.AwaitCount(1));
    const Delivered last = inbox.Snapshot().front();
    EXPECT_EQ(last.name, "compA");
    EXPECT_EQ(last.state, "On::Operational");
    // The time travels as a double of seconds, as in Sample(), so rounding may bring it back
    // slightly below the clock reading; the 1 ms absorbs that.
    EXPECT_GE(last.time, before - 1ms);
    EXPECT_LE(last.time, chronon::Chronon::now());
}

TEST(StateTopic, OneSubscriberHearsTwoPublishers) {
    Publishing first("first");
    Publishing second("second");
    Inbox inbox;
    StateSubscriber subscriber(std::vector<network::uri>{first.uri, second.uri}, inbox.Callback());
    first.ProbeUntilDelivered(inbox);
    second.ProbeUntilDelivered(inbox);
    first.peer.WriteLine("state ready");
    second.peer.WriteLine("state ready");
    ASSERT_TRUE(inbox.AwaitCount(2));
    // The two publishers are independent, so their states may arrive in either order; a set
    // compares the names without regard to it.
    std::set<std::string> names;
    for (const Delivered& delivered : inbox.Snapshot()) {
        names.insert(delivered.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"first", "second"}));
}

TEST(StateTopic, ABurstArrivesWholeAndInOrder) {
    Publishing publishing("burst");
    Inbox inbox;
    StateSubscriber subscriber(publishing.uri, inbox.Callback());
    publishing.ProbeUntilDelivered(inbox);

    constexpr int burst = 10'000;
    publishing.peer.WriteLine("burst " + std::to_string(burst));
    ASSERT_TRUE(inbox.AwaitCount(burst));
    const std::vector<Delivered> delivered = inbox.Snapshot();
    // AwaitCount() is content with more than the burst, so the exact size is asserted before the
    // loop relies on it. State i must be the text of i, which shows a loss, a duplicate or a swap
    // at its first position.
    ASSERT_EQ(delivered.size(), burst);
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(delivered[i].state, std::to_string(i));
    }
}

// A subscriber in a process of its own, which prints what it receives.
struct Watching {
    explicit Watching(const network::uri& uri) : peer(MESSAGING_PEER, {"subscribe", uri.string()}) {}

    PeerProcess peer;
};

std::unique_ptr<StatePublisher> PublisherAt(const network::uri& uri, const std::string& queueLength = "100000") {
    return std::make_unique<StatePublisher>(
        uri, "cam1",
        orka::relay::Properties{{"kvt.ps.slowJoinerDelayMs", "0"}, {"kvt.ps.subscriberQueueLength", queueLength}});
}

// The port of a publisher that has just gone is free again once ZeroMQ has closed its socket.
std::unique_ptr<StatePublisher> PublisherAgainAt(const network::uri& uri) {
    // Sleeps 100 ms after each of the first 100 failures, about 10 s in all; the failure of
    // attempt 100 goes to the caller.
    for (int attempt = 0;; ++attempt) {
        try {
            return PublisherAt(uri);
        } catch (const ZorixException&) {
            if (attempt == 100) {
                throw;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
}

TEST(StateTopic, EachSubscriberGetsTheCurrentStateFirstAndOnceAndAfterARestart) {
    auto publisher = PublisherAt(network::uri("kvt.ps://127.0.0.1:0/state"));
    // Holds the port chosen for the requested 0, which the restarted publisher must take again for
    // the subscribers to find it.
    const network::uri uri = publisher->GetUri();
    publisher->PublishState("Busy");
    Watching early(uri);
    // Reading this line first proves that the early subscriber is connected, so that "Idle"
    // reaches it as a change and not as the current state.
    EXPECT_EQ(early.peer.ReadLine(), "current cam1 Busy");
    publisher->PublishState("Idle");
    EXPECT_EQ(early.peer.ReadLine(), "change cam1 Idle");

    // The current state sent again for the late subscriber reaches the early one too, which drops it.
    Watching late(uri);
    EXPECT_EQ(late.peer.ReadLine(), "current cam1 Idle");
    publisher->PublishState("Off");
    // A repeated "Idle" that was not dropped would be the next line here, in place of "Off".
    EXPECT_EQ(early.peer.ReadLine(), "change cam1 Off");
    EXPECT_EQ(late.peer.ReadLine(), "change cam1 Off");

    // The old publisher must go first: a plain assignment would build the new one while the old
    // still holds the port.
    publisher.reset();
    publisher = PublisherAgainAt(uri);
    publisher->PublishState("NotReady");
    for (Watching* watching : {&early, &late}) {
        EXPECT_EQ(watching->peer.ReadLine(), "restarted");
        // Current when the subscriber reconnected after the state was published, a change otherwise.
        EXPECT_TRUE(watching->peer.ReadLine().ends_with(" cam1 NotReady"));
    }
}

TEST(StateTopic, AStoppedSubscriberReportsHowManyStatesItMissed) {
    const auto publisher = PublisherAt(network::uri("kvt.ps://127.0.0.1:0/state"), "10");
    Watching watching(publisher->GetUri());
    publisher->PublishState("ready");
    // Current, or a change when the subscriber connected before it was published.
    ASSERT_TRUE(watching.peer.ReadLine().ends_with(" cam1 ready"));

    // The line just read shows the subscriber connected, so what it misses from here on is due to
    // its being stopped.
    watching.peer.Stop();
    // Far more than the kernel's socket buffers and the queue of 10 hold.
    constexpr int burst = 2000;
    // 2000 states of 10,000 characters make about 20 MB, against the roughly 100 kB that 10 queued
    // states take.
    const std::string large(10'000, 'x');
    for (int i = 0; i < burst; ++i) {
        publisher->PublishState(large);
    }
    ASSERT_EQ(kill(watching.peer.Pid(), SIGCONT), 0);
    // Until the subscriber has read its backlog, its queue is still full and drops these too.
    std::atomic<bool> seen{false};
    std::thread publishing([&] {
        // Numbering from 1 makes N - 1 the number of "last" states dropped before the first one
        // received, "last N".
        for (int number = 1; !seen; ++number) {
            publisher->PublishState("last " + std::to_string(number));
            std::this_thread::sleep_for(50ms);
        }
    });

    const std::string lastPrefix = "change cam1 last ";
    int received = 0;
    // Sums the reports, as the gap may be told in several lines. If 300 states of the burst arrive
    // and the first "last" is number 4, the missed must be 1700 + 3 = 1703, and 300 + 1703 = 2000
    // + 4 - 1.
    std::uint64_t missed = 0;
    std::string line = watching.peer.ReadLine();
    for (; !line.starts_with(lastPrefix); line = watching.peer.ReadLine()) {
        if (line.starts_with("missed ")) {
            // "missed " is 7 characters long; the count follows it.
            missed += std::stoull(line.substr(7));
        } else {
            EXPECT_EQ(line, "change cam1 " + large);
            ++received;
        }
    }
    seen = true;
    // The thread uses the publisher and `seen`, so it must end before they go out of scope.
    publishing.join();
    EXPECT_GT(missed, 0u);
    // Missed: the states of the burst not received, and the "last" ones dropped before this one.
    EXPECT_EQ(received + missed, burst + std::stoull(line.substr(lastPrefix.size())) - 1);
}

TEST(StateTopic, AnEncryptedTopicReachesTheSubscribersItAllows) {
    test::CurveKeyFiles keys;
    Publishing publishing("secret", {keys.ComponentEnvironment()});
    Inbox allowed;
    StateSubscriber subscriber(std::vector<network::uri>{publishing.uri}, allowed.Callback(), keys.Client("operator"));
    // Shared by the subscriber with a key that is not allowed and the one without keys, so one
    // check covers both.
    Inbox strangers;
    StateSubscriber stranger(std::vector<network::uri>{publishing.uri, publishing.uri}, strangers.Callback(),
                             keys.Client("stranger"));
    StateSubscriber withoutKeys(publishing.uri, strangers.Callback());
    publishing.ProbeUntilDelivered(allowed);
    publishing.peer.WriteLine("state Hidden");
    ASSERT_TRUE(allowed.AwaitCount(1));
    EXPECT_EQ(allowed.Snapshot().front().state, "Hidden");
    // Probes are not in this count, so the next line asks for them separately; the allowed
    // subscriber's success shows that there was something to receive.
    EXPECT_FALSE(strangers.AwaitCount(1, 200ms));
    EXPECT_FALSE(strangers.AwaitProbe("secret", 0ms));
}

TEST(StateTopic, AnEmptyListSubscribesToNothing) {
    Inbox inbox;
    StateSubscriber subscriber(std::vector<network::uri>{}, inbox.Callback());
    EXPECT_TRUE(inbox.Snapshot().empty());
}

TEST(StateTopic, ConstructionFailuresNestTheirCauseAndReleaseEarlierSubscriptions) {
    // Counts the living copies of the callback: the expected 2 are this pointer and the capture in
    // `callback`. A subscription left over from the failed constructor would hold a third.
    auto token = std::make_shared<int>(0);
    auto callback = [token](TimePoint, const std::string&, const std::string&) {};
    try {
        StateSubscriber subscriber(std::vector<network::uri>{network::uri("kvt.ps://127.0.0.1:1/a"),
                                                             network::uri("dds.ps://127.0.0.1:1/b")},
                                   callback);
        FAIL() << "constructed";
    } catch (const ZorixException& failure) {
        EXPECT_STREQ(failure.what(), "StateSubscriber construction failed");
        // rethrow_if_nested() does nothing when no cause is nested, so this also fails if the
        // cause was lost.
        EXPECT_THROW(std::rethrow_if_nested(failure), orka::relay::RelayException);
    }
    // Only the local callback still holds the token: the first subscription's copy is gone.
    EXPECT_EQ(token.use_count(), 2);

    try {
        StatePublisher publisher(network::uri("kvt.rr://127.0.0.1:0/state"), "wrong scheme");
        FAIL() << "constructed";
    } catch (const ZorixException& failure) {
        EXPECT_STREQ(failure.what(), "StatePublisher construction failed");
        EXPECT_THROW(std::rethrow_if_nested(failure), orka::relay::RelayException);
    }
}

// Sample bytes as a kvt publisher sends them, from a raw ZeroMQ socket, each with the sequence number 1
// of a publisher that started anew.
std::string Sample(double seconds, const std::string& payload) {
    orka::relay::WireWriter writer;
    // The escape ends before S, which is no hexadecimal digit, so five bytes are written.
    for (char c : std::string("KVT\x03S")) {
        writer.writeByte(static_cast<std::uint8_t>(c));
    }
    writer.writeDouble(seconds);
    writer.writeUint64(1);
    writer.writeText(payload);
    return writer.take();
}

std::string StatePayload(const std::string& name, const std::string& state) {
    orka::relay::WireWriter writer;
    writer.writeText(name);
    writer.writeText(state);
    return writer.take();
}

TEST(StateTopic, MalformedSamplesAreDroppedAndTimesTruncatedTowardZero) {
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.bind("tcp://127.0.0.1:*");
    const std::string port = publisher.get(zmq::sockopt::last_endpoint).substr(16);
    Inbox inbox;
    StateSubscriber subscriber(network::uri("kvt.ps://127.0.0.1:" + port + "/state"), inbox.Callback());

    auto send = [&](const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Every frame but the last is marked as having more to follow, which makes them one
            // multipart message.
            publisher.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    };
    for (int attempt = 0; attempt < 300 && !inbox.AwaitProbe("raw", 100ms); ++attempt) {
        send({"/state", Sample(0, StatePayload("raw", "probe"))});
    }
    // The loop also ends when its attempts run out; this tells the two endings apart.
    ASSERT_TRUE(inbox.AwaitProbe("raw", 0ms));

    const std::string good = Sample(1.5, StatePayload("n", "s"));
    // Dropped in turn: a missing sample frame, a frame too many, a payload one byte short, one
    // with a byte left over, a time that is no number, and one whose nanoseconds (1e39) overflow
    // 64 bits.
    send({"/state"});
    send({"/state", good, "extra"});
    send({"/state", good.substr(0, good.size() - 1)});
    send({"/state", Sample(2, StatePayload("n", "s") + "x")});
    send({"/state", Sample(std::nan(""), StatePayload("n", "nan"))});
    send({"/state", Sample(1e30, StatePayload("n", "far"))});
    // ZeroMQ matches subscriptions by prefix, so this topic can reach a subscriber of "/state",
    // which must compare the whole name.
    send({"/stateX", good});
    send({"/state", good});
    // This is -1,500,000,000.9 ns: truncation gives -1,500,000,000, whereas rounding down would
    // give -1,500,000,001.
    send({"/state", Sample(-1.5000000009, StatePayload("n", "negative"))});

    ASSERT_TRUE(inbox.AwaitCount(2));
    // The malformed samples were sent before the two valid ones, so one let through would add a
    // third state or displace those checked by index below.
    ASSERT_FALSE(inbox.AwaitCount(3, 200ms));
    const std::vector<Delivered> delivered = inbox.Snapshot();
    EXPECT_EQ(delivered[0].time.time_since_epoch().count(), 1'500'000'000);
    EXPECT_EQ(delivered[0].state, "s");
    EXPECT_EQ(delivered[1].time.time_since_epoch().count(), -1'500'000'000);
    EXPECT_EQ(delivered[1].state, "negative");
}

}  // namespace
