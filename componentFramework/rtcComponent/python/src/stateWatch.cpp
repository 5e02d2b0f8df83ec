#include "stateWatch.hpp"

#include "pythonThreads.hpp"
#include "recordTypes.hpp"
#include "targets.hpp"

#include <zorix/commonServices/escape.hpp>
#include <zorix/componentFramework/fleetWatch.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <pybind11/stl.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace zorix::python {

namespace {

using componentFramework::StateSubscriber;

// Owned by the module, which holds them as its attributes for the life of the interpreter.
py::handle sampleType;
py::handle gapType;
py::handle livenessType;

// A state; or the states of the topic `topic` that did not arrive; or what became of a component,
// with its entry's URIs.
struct ReceivedState {
    std::string publisher;
    std::string state;
    bool current = false;
    std::uint64_t number = 0;
};
struct ReceivedGap {
    std::string topic;
    orka::relay::ps::SampleGap gap;
};
struct ReceivedLiveness {
    std::string event;
    std::string commands;
    std::string topic;
};
struct Received {
    std::int64_t time;
    std::string identity;  // empty for a topic watched by its URI
    std::variant<ReceivedState, ReceivedGap, ReceivedLiveness> what;
};

std::int64_t Now() { return chronon::Chronon::now().time_since_epoch().count(); }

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
        StateSubscriber::Handlers topicHandlers;
        topicHandlers.samples = [queue = queue](const network::uri&, const StateSubscriber::Sample& sample) {
            queue->Add({sample.time.time_since_epoch().count(), {},
                        ReceivedState{sample.publisher, sample.state, sample.current, sample.number}});
        };
        topicHandlers.gaps = [queue = queue](const network::uri& topic, const orka::relay::ps::SampleGap& gap) {
            queue->Add({Now(), {}, ReceivedGap{topic.string(), gap}});
        };
        py::gil_scoped_release release;
        const SignalsBlockedForNewThreads blocked;
        subscriber = DeletedWithoutGil(std::make_unique<StateSubscriber>(topics, topicHandlers, orka::relay::Properties()));
        if (registry && (!identities.empty() || targets.empty())) {
            FollowRegistered(identities, trust);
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
        fleet.reset();
        registry.reset();
        subscriber.reset();
        Queue::Wake(waker);
    }

    bool Closed() const { return queue->Closed(); }

    std::uint64_t Missed() const { return queue->Missed(); }

private:
    // The components registered at the start are subscribed to before this returns, so that one that
    // cannot be (no key for a CURVE component, say) raises instead of leaving the watch silent.
    // Those that register later and cannot be subscribed to are logged: the watch goes on with the others.
    void FollowRegistered(const std::vector<std::string>& identities, const std::map<std::string, std::string>& trust) {
        auto starting = std::make_shared<std::atomic<bool>>(true);
        auto refusedAtStart = std::make_shared<std::exception_ptr>();
        componentFramework::FleetWatch::Handlers handlers;
        handlers.states = [queue = queue](const std::string& identity, const StateSubscriber::Sample& sample) {
            queue->Add({sample.time.time_since_epoch().count(), identity,
                        ReceivedState{sample.publisher, sample.state, sample.current, sample.number}});
        };
        handlers.gaps = [queue = queue](const std::string& identity, const network::uri& topic,
                                        const orka::relay::ps::SampleGap& gap) {
            queue->Add({Now(), identity, ReceivedGap{topic.string(), gap}});
        };
        handlers.liveness = [queue = queue](const std::string& identity, componentFramework::FleetWatch::Liveness liveness,
                                            const componentFramework::ComponentEntry& entry) {
            queue->Add({Now(), identity,
                        ReceivedLiveness{ToString(liveness), entry.commands.string(), entry.state.string()}});
        };
        handlers.refused = [starting, refusedAtStart](const std::string& identity, const std::exception& error) {
            if (*starting) {
                if (!*refusedAtStart) {
                    *refusedAtStart = std::current_exception();
                }
                return;
            }
            using componentFramework::EscapeControlCharacters;
            LOG4CPLUS_ERROR(componentFramework::GetLogger("zorix"),
                            "Not watching " << EscapeControlCharacters(identity) << ": "
                                            << EscapeControlCharacters(error.what()));
        };
        fleet = DeletedWithoutGil(std::make_unique<componentFramework::FleetWatch>(*registry, identities, handlers, trust));
        *starting = false;
        if (*refusedAtStart) {
            std::rethrow_exception(*refusedAtStart);
        }
    }

    static py::object ToSample(const Received& sample) {
        return std::visit(
            [&sample](const auto& what) -> py::object {
                using What = std::decay_t<decltype(what)>;
                if constexpr (std::is_same_v<What, ReceivedState>) {
                    return sampleType(sample.time, what.publisher, what.state, what.current, sample.identity,
                                      what.number);
                } else if constexpr (std::is_same_v<What, ReceivedGap>) {
                    return gapType(sample.time, what.topic, what.gap.missed, what.gap.publisherRestarted,
                                   sample.identity);
                } else {
                    return livenessType(sample.time, sample.identity, what.event, what.commands, what.topic);
                }
            },
            sample.what);
    }

    std::shared_ptr<Queue> queue;
    std::shared_ptr<StateSubscriber> subscriber;
    std::shared_ptr<componentFramework::ServiceDiscovery> registry;
    std::shared_ptr<componentFramework::FleetWatch> fleet;
};

}  // namespace

void BindStateWatch(py::module_& module) {
    sampleType = AddRecordType(module, "Sample", "time publisher state current identity number",
                               "A published state: its publish time in nanoseconds on the TAI scale (since "
                               "1970-01-01 00:00:00 TAI), the publisher's name, the state text, whether it is "
                               "the publisher's current state, which a watch receives first from each component "
                               "and again after the component restarted, rather than a change, the identity of "
                               "the component followed through a registry (empty for a topic URI), and the "
                               "publisher's number of the sample, from 1 each time it starts (0 from a publisher "
                               "of the previous wire format).");
    gapType = AddRecordType(module, "Gap", "time topic missed restarted identity",
                            "States of a topic that did not reach the watch, reported before the state that "
                            "revealed them: when (nanoseconds on the TAI scale), the topic URI, how many were "
                            "missed, whether the publisher restarted, which loses what it published before, and "
                            "the component's identity (empty for a topic URI).");
    livenessType = AddRecordType(module, "Liveness", "time identity event commands topic",
                                 "What became of a component followed through a registry: when (nanoseconds on the "
                                 "TAI scale), its identity, the event ('registered', 'moved', 'left', 'back', "
                                 "'unreachable' or 'reachable'), and the command and state URIs of its entry.");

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
