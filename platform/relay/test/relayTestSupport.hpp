// What the middleware's tests share: a server of a test service on a thread of its own, its clients,
// and the text of an expected failure.
#pragma once

#include <orka/relay/relay.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sched.h>

namespace orka::relay::test {

class TestError : public RelayException {
public:
    using RelayException::RelayException;
};

// "echo" answers its argument at once, "later" answers when the test completes it, "fail" fails.
// Counts the calls of each operation and keeps the arguments echoed.
class TestService : public rr::Service {
public:
    boost::future<std::string> invoke(const std::string& operation, const std::string& argument) override {
        std::lock_guard lock(mutex);
        ++calls[operation];
        if (operation == "echo") {
            echoed.push_back(argument);
            return boost::make_ready_future(argument);
        }
        if (operation == "later") {
            auto reply = waiting.emplace_back().get_future();
            arrived.notify_all();
            return reply;
        }
        if (operation == "fail") {
            return boost::make_exceptional_future<std::string>(std::runtime_error("the service broke"));
        }
        throw RelayException("no operation '" + operation + "'");
    }

    // The promise of the count-th "later" request, once it has arrived.
    boost::promise<std::string>& awaitLater(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting.size() >= count; })) {
            throw std::runtime_error("the request did not arrive");
        }
        return waiting[count - 1];
    }

    int callsOf(const std::string& operation) {
        std::lock_guard lock(mutex);
        return calls[operation];
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<boost::promise<std::string>> waiting;
    std::map<std::string, int> calls;
    std::vector<std::string> echoed;
};

// A server of its own middleware instance with the test service at "/test"; serves from start()
// until destruction.
class TestServer {
public:
    explicit TestServer(const std::string& uri = "kvt.rr://127.0.0.1:0/", const Properties& properties = {})
        : relay(loadRelay("kvt", {})), server(relay->createServer(network::uri(uri), {}, properties)) {
        server->registerService("/test", service);
    }

    ~TestServer() {
        server->close();
        if (serving.joinable()) {
            serving.join();
        }
    }

    void start() {
        serving = std::thread([this] { server->run(); });
    }

    // The URI of the test service.
    std::string serviceUri() const {
        std::string uri = server->getUri().string();
        return uri.substr(0, uri.size() - 1) + "/test";
    }

    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    std::shared_ptr<Relay> relay;
    std::unique_ptr<rr::Server> server;
    std::thread serving;
};

// A client of the service at `uri` on `relay`, whose failed operations raise TestError.
inline std::unique_ptr<rr::RequestChannel> clientOf(Relay& relay, const std::string& uri, rr::qos::QoSList qos = {},
                                                    const Properties& properties = {}) {
    return relay.createRequestChannel(network::uri(uri), qos, properties, [](const std::string& description) {
        return boost::copy_exception(TestError(description));
    });
}

// The text of the `Failure` that `action` throws, "no failure" when it throws none.
template <class Failure>
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "no failure";
}

// The first CPU this process may run on.
inline int FirstAllowedCpu() {
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &cpus)) {
        ++cpu;
    }
    return cpu;
}

// Whether the thread (0 for the calling one) may run on `cpu` only.
inline bool PinnedTo(pid_t thread, int cpu) {
    cpu_set_t cpus;
    return sched_getaffinity(thread, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1 && CPU_ISSET(cpu, &cpus);
}

}  // namespace orka::relay::test
