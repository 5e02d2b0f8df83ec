#include "stateWatch.hpp"

#include "pythonThreads.hpp"
#include "recordTypes.hpp"
#include "targets.hpp"

#include <zorix/commonServices/escape.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <pybind11/stl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zorix::python {

namespace {

using componentFramework::StateSubscriber;

// Owned by the module, which holds them as its attributes for the life of the interpreter.
py::handle sampleType;
py::handle gapType;

// A state, or with `gap` the states of the topic `publisher` that did not arrive, at `time`.
struct Received {
    std::int64_t time;
    std::string publisher;
    std::string state;
    bool current = false;
    std::optional<orka::relay::ps::SampleGap> gap;
};

// Filled on the middleware's delivery threads, emptied by Python's threads. A waker is a Python
// callable run once, on a delivery thread, when the next sample arrives or the queue closes; it is
// only ever called or dropped outside the lock, since either takes the GIL.
class Queue {
public:
    // A reader that falls behind by `capacity` samples loses the oldest ones, counted in Missed().
    explicit Queue(std::size_t capacity) : capacity(capacity) {}

    void Add(Received sample) {
        SharedObject waker;
        {
            const std::lock_guard lock(mutex);
            if (closed) {
                return;
            }
            if (samples.size() == capacity) {
                samples.pop_front();
                ++missed;
            }
            samples.push_back(std::move(sample));
            waker = std::move(armed);
        }
        changed.notify_all();
        Wake(waker);
    }

    // Whether a sample waits or the queue is closed, after at most `slice`.
    bool WaitFor(std::chrono::milliseconds slice) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, slice, [this] { return !samples.empty() || closed; });
    }

    // The oldest sample; none when the queue is empty, and then `waker` is armed unless it is closed.
    std::optional<Received> Take(SharedObject waker = {}) {
        SharedObject replaced;
        const std::lock_guard lock(mutex);
        if (samples.empty()) {
            if (waker && !closed) {
                replaced = std::exchange(armed, std::move(waker));
            }
            return std::nullopt;
        }
        Received sample = std::move(samples.front());
        samples.pop_front();
        return sample;
    }

    bool Closed() {
        const std::lock_guard lock(mutex);
        return closed;
    }

    std::uint64_t Missed() {
        const std::lock_guard lock(mutex);
        return missed;
    }

    // Closes the queue and returns the armed waker, for the caller to run.
    SharedObject Close() {
        SharedObject waker;
        {
            const std::lock_guard lock(mutex);
            closed = true;
            waker = std::move(armed);
        }
        changed.notify_all();
        return waker;
    }

    static void Wake(const SharedObject& waker) {
        if (waker) {
            RunWithGil("waking a zorix watch", [&waker] { (*waker)(); });
        }
    }

private:
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Received> samples;
    SharedObject armed;
    std::uint64_t missed = 0;
    bool closed = false;
};

// The subscribers of the components a watch follows by identity: each made again when its component
// registers at other URIs, and dropped when it leaves. Changed by the registry watch's calls alone, which
// come one at a time.
class FollowedComponents {
public:
    FollowedComponents(StateSubscriber::StateCallback deliver, StateSubscriber::GapCallback gaps,
                       std::map<std::string, std::string> trust)
        : deliver(std::move(deliver)), gaps(std::move(gaps)), trust(std::move(trust)) {}

    // An entry reported again unchanged keeps its subscriber. Throws when the component cannot be
    // subscribed to (its entry refused, or no key for a CURVE component).
    void OnRegistryChange(const std::string& identity, const std::optional<componentFramework::ComponentEntry>& entry) {
        const auto known = subscribers.find(identity);
        if (known != subscribers.end() && entry && known->second.first == *entry) {
            return;
        }
        subscribers.erase(identity);
        if (entry) {
            auto subscriber = std::make_unique<StateSubscriber>(
                std::vector<network::uri>{entry->state}, deliver, gaps,
                componentFramework::ClientProperties(identity, *entry, trust));
            subscribers.emplace(identity, std::make_pair(*entry, std::move(subscriber)));
        }
    }

private:
    StateSubscriber::StateCallback deliver;
    StateSubscriber::GapCallback gaps;
    std::map<std::string, std::string> trust;
    std::map<std::string, std::pair<componentFramework::ComponentEntry, std::unique_ptr<StateSubscriber>>> subscribers;
};

class StateQueue {
public:
    // With a registry and no targets, every component it holds is watched, as the library's registry
    // watch does for an empty list.
    StateQueue(const std::vector<std::string>& targets, const py::object& discovery, std::size_t capacity,
               const std::optional<std::string>& key, const std::optional<std::string>& knownKeys,
               const std::optional<std::string>& unknownKeys)
        : queue(std::make_shared<Queue>(capacity)) {
        if (capacity == 0) {
            throw py::value_error("max_queued must be at least 1");
        }
        const std::map<std::string, std::string> trust = TrustProperties(key, knownKeys, unknownKeys);
        std::vector<network::uri> topics;
        std::vector<std::string> identities;
        registry = OpenDiscovery(discovery);
        if (targets.empty() && !registry) {
            throw py::value_error("give the state topics or identities to watch, or a registry (discovery) to "
                                  "watch all of its components");
        }
        for (const std::string& target : targets) {
            if (registry && IsIdentity(target)) {
                identities.push_back(target);
            } else {
                CheckNoKeysForUri(trust, target);
                topics.push_back(TargetUri(target, "kvt.ps://127.0.0.1:12082/cam1/state"));
            }
        }
        const StateSubscriber::StateCallback deliver = [queue = queue](auto time, const std::string& publisher,
                                                                       const std::string& state, bool current) {
            queue->Add({time.time_since_epoch().count(), publisher, state, current, std::nullopt});
        };
        const StateSubscriber::GapCallback gaps = [queue = queue](const network::uri& topic,
                                                                  const orka::relay::ps::SampleGap& gap) {
            queue->Add({chronon::Chronon::now().time_since_epoch().count(), topic.string(), {}, false, gap});
        };
        py::gil_scoped_release release;
        const SignalsBlockedForNewThreads blocked;
        subscriber = DeletedWithoutGil(std::make_unique<StateSubscriber>(topics, deliver, gaps, orka::relay::Properties()));
        if (registry && (!identities.empty() || targets.empty())) {
            FollowRegistered(identities, deliver, gaps, trust);
        }
    }

    ~StateQueue() { Close(); }

    StateQueue(const StateQueue&) = delete;
    StateQueue& operator=(const StateQueue&) = delete;

    // The next sample, waiting for it; None once the queue is closed and empty.
    py::object Wait() {
        for (;;) {
            WaitInterruptibly([this](auto slice) { return queue->WaitFor(slice); });
            if (std::optional<Received> sample = queue->Take()) {
                return ToSample(*sample);
            }
            if (queue->Closed()) {
                return py::none();
            }
        }
    }

    // The next sample if one waits, else None, and `waker` runs once when one arrives or at close.
    py::object Poll(const py::object& waker) {
        std::optional<Received> sample = queue->Take(waker.is_none() ? SharedObject() : ShareWithMiddleware(waker));
        return sample ? ToSample(*sample) : py::none();
    }

    // The registry watch goes first, so that nothing changes the followed components any more.
    void Close() {
        const SharedObject waker = queue->Close();
        registryWatch.reset();
        registry.reset();
        followed.reset();
        subscriber.reset();
        Queue::Wake(waker);
    }

    bool Closed() const { return queue->Closed(); }

    std::uint64_t Missed() const { return queue->Missed(); }

private:
    // The components registered at the start are subscribed to before this returns, so that one that
    // cannot be (no key for a CURVE component, say) raises instead of leaving the watch silent.
    // Those that register later and cannot be subscribed to are logged: the watch goes on with the others.
    void FollowRegistered(const std::vector<std::string>& identities, const StateSubscriber::StateCallback& deliver,
                          const StateSubscriber::GapCallback& gaps, const std::map<std::string, std::string>& trust) {
        followed = DeletedWithoutGil(std::make_unique<FollowedComponents>(deliver, gaps, trust));
        const std::set<std::string> wanted(identities.begin(), identities.end());
        for (const auto& [identity, entry] : registry->ListComponents()) {
            if (wanted.empty() || wanted.contains(identity)) {
                followed->OnRegistryChange(identity, entry);
            }
        }
        registryWatch = DeletedWithoutGil(registry->WatchComponents(
            identities, [followed = followed.get()](const std::string& identity, const auto& entry) {
                try {
                    followed->OnRegistryChange(identity, entry);
                } catch (const std::exception& error) {
                    using componentFramework::EscapeControlCharacters;
                    LOG4CPLUS_ERROR(componentFramework::GetLogger("zorix"),
                                    "Not watching " << EscapeControlCharacters(identity) << ": "
                                                    << EscapeControlCharacters(error.what()));
                }
            }));
    }

    static py::object ToSample(const Received& sample) {
        if (sample.gap) {
            return gapType(sample.time, sample.publisher, sample.gap->missed, sample.gap->publisherRestarted);
        }
        return sampleType(sample.time, sample.publisher, sample.state, sample.current);
    }

    std::shared_ptr<Queue> queue;
    std::shared_ptr<StateSubscriber> subscriber;
    std::shared_ptr<FollowedComponents> followed;
    std::shared_ptr<componentFramework::ServiceDiscovery> registry;
    std::shared_ptr<componentFramework::ComponentWatch> registryWatch;
};

}  // namespace

void BindStateWatch(py::module_& module) {
    sampleType = AddRecordType(module, "Sample", "time publisher state current",
                               "A published state: its publish time in nanoseconds on the TAI scale (since "
                               "1970-01-01 00:00:00 TAI), the publisher's name, the state text, and whether it is "
                               "the publisher's current state, which a watch receives first from each component "
                               "and again after the component restarted, rather than a change.");
    gapType = AddRecordType(module, "Gap", "time topic missed restarted",
                            "States of a topic that did not reach the watch, reported before the state that "
                            "revealed them: when (nanoseconds on the TAI scale), the topic URI, how many were "
                            "missed, and whether the publisher restarted, which loses what it published before.");

    py::class_<StateQueue>(module, "_StateQueue")
        .def(py::init<const std::vector<std::string>&, const py::object&, std::size_t,
                      const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::optional<std::string>&>(),
             py::arg("targets"), py::arg("discovery"), py::arg("max_queued"), py::arg("key"), py::arg("known_keys"),
             py::arg("unknown_keys"))
        .def("wait", &StateQueue::Wait)
        .def("poll", &StateQueue::Poll, py::arg("waker") = py::none())
        .def("close", &StateQueue::Close)
        .def_property_readonly("closed", &StateQueue::Closed)
        .def_property_readonly("missed", &StateQueue::Missed);
}

}  // namespace zorix::python
