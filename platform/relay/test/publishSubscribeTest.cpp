#include <orka/relay/relay.hpp>

#include <gtest/gtest.h>

#include <condition_variable>

namespace {

using namespace orka::relay;
using namespace std::chrono_literals;

// Collects the samples a subscription delivers; "probe" samples are only counted, since a late one
// may arrive after the test has gone on.
struct Received {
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
    bool awaitProbe(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return probes > 0; });
    }
    bool awaitCount(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return samples.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t probes = 0;
    std::vector<std::string> samples;
    std::vector<double> timestamps;
};

std::unique_ptr<ps::PublicationChannel> publisherOn(Relay& relay, const std::string& uri) {
    Properties properties = relay.getDefaultProperties();
    properties["kvt.ps.slowJoinerDelayMs"] = "200";
    return relay.createPublicationChannel(network::uri(uri), {}, properties);
}

TEST(PublishSubscribe, ABurstArrivesWholeAndInOrderOnItsTopicOnly) {
    auto relay = loadRelay("kvt", {});
    auto publisher = publisherOn(*relay, "kvt.ps://127.0.0.1:0/state");
    std::string address = publisher->getUri().string();
    address.resize(address.size() - std::string("/state").size());
    auto otherTopic = relay->createPublicationChannel(network::uri(address + "/states"), {}, relay->getDefaultProperties());

    Received received;
    auto source = relay->createTopicSource(publisher->getUri(), {}, {});
    auto subscription = source->subscribe(
        [&](double timestamp, bool, const std::string& sample) { received.add(timestamp, sample); }, {});
    // The subscription reaches the publisher asynchronously: publish probes until one arrives.
    do {
        publisher->send("probe", 0ms);
    } while (!received.awaitProbe(100ms));

    constexpr int burst = 10'000;
    for (int i = 0; i < burst; ++i) {
        otherTopic->send("other", 0ms);
        EXPECT_TRUE(publisher->send(std::to_string(i), 0ms));
    }
    EXPECT_TRUE(received.awaitCount(burst));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.samples.size(), burst);
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(received.samples[i], std::to_string(i));
    }
    EXPECT_GT(received.timestamps.back(), 1e9);
    EXPECT_LE(received.timestamps.front(), received.timestamps.back());
}

TEST(PublishSubscribe, ReportsWhatItCannotDo) {
    auto relay = loadRelay("kvt", {});
    Properties properties = relay->getDefaultProperties();
    properties["kvt.ps.slowJoinerDelayMs"] = "soon";
    EXPECT_THROW(relay->createPublicationChannel(network::uri("kvt.ps://127.0.0.1:0/t"), {}, properties), RelayException);
    EXPECT_THROW(relay->createTopicSource(network::uri("kvt.rr://127.0.0.1:5/t"), {}, {}), RelayException);
}

}  // namespace
