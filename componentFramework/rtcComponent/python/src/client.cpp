#include "client.hpp"

#include "pythonErrors.hpp"
#include "pythonThreads.hpp"
#include "recordTypes.hpp"
#include "targets.hpp"

#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>

#include <nlohmann/json.hpp>
#include <pybind11/stl.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zorix::python {

namespace {

using componentFramework::AcceptedCommand;
using componentFramework::CommandRequestor;

// Owned by the module, which holds them as its attributes for the life of the interpreter.
py::handle acceptedCommandType;
py::handle commandTransitionType;

py::list ToPython(const std::vector<AcceptedCommand>& commands) {
    py::list accepted;
    for (const AcceptedCommand& command : commands) {
        py::list transitions;
        for (const auto& transition : command.transitions) {
            transitions.append(commandTransitionType(transition.source, py::tuple(py::cast(transition.targets)),
                                                     transition.guard));
        }
        accepted.append(acceptedCommandType(command.name, transitions));
    }
    return accepted;
}

// Hands the replies of send_async() to their Python futures. A reply that arrives while another
// middleware thread holds the GIL to complete futures joins that thread's batch instead of waiting for
// the GIL itself: under load the GIL changes hands once per batch rather than once per reply.
class FutureCompleter {
public:
    void Complete(SharedObject future, boost::future<std::string> reply) {
        {
            const std::lock_guard lock(mutex);
            waiting.emplace_back(std::move(future), std::move(reply));
            if (completing) {
                return;
            }
            completing = true;
        }
        RunWithGil("completing a zorix command's future", [this] { CompleteWaiting(); });
    }

private:
    using Waiting = std::vector<std::pair<SharedObject, boost::future<std::string>>>;

    void CompleteWaiting() {
        for (;;) {
            Waiting batch;
            {
                const std::lock_guard lock(mutex);
                if (waiting.empty()) {
                    completing = false;
                    return;
                }
                batch.swap(waiting);
            }
            for (auto& [future, reply] : batch) {
                CompleteOne(*future, reply);
            }
        }
    }

    static void CompleteOne(py::object& future, boost::future<std::string>& reply) {
        try {
            try {
                future.attr("set_result")(reply.get());
            } catch (const py::error_already_set&) {
                throw;
            } catch (...) {
                future.attr("set_exception")(ToPythonError(std::current_exception()));
            }
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("completing a zorix command's future");
        }
    }

    std::mutex mutex;
    Waiting waiting;
    bool completing = false;
};

// Never destroyed: middleware threads may still complete replies while the process exits.
FutureCompleter& futureCompleter = *new FutureCompleter;

// The commands sent asynchronously whose replies have not come yet, which close() waits for.
class InFlight {
public:
    void Add() {
        const std::lock_guard lock(mutex);
        ++count;
    }

    void Remove() {
        {
            const std::lock_guard lock(mutex);
            --count;
        }
        settled.notify_all();
    }

    // Whether every reply came within `patience`.
    bool WaitForAll(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex);
        return settled.wait_for(lock, patience, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable settled;
    int count = 0;
};

// The requestor behind a Python Client. Every call into the library is made with the GIL released,
// since a reply completes on a middleware thread that takes the GIL to hand it to Python. The GIL
// guards the requestor member itself.
class Client {
public:
    Client(const std::string& target, const py::object& discovery, std::optional<double> timeoutSeconds,
           const std::optional<std::string>& key, const std::optional<std::string>& knownKeys,
           const std::optional<std::string>& unknownKeys)
        : target(target), replyTime(ReplyTime(timeoutSeconds)) {
        const std::map<std::string, std::string> trust = TrustProperties(key, knownKeys, unknownKeys);
        if (IsIdentity(target) && !discovery.is_none()) {
            std::shared_ptr<componentFramework::ServiceDiscovery> registry = OpenDiscovery(discovery);
            py::gil_scoped_release release;
            const SignalsBlockedForNewThreads blocked;
            requestor =
                DeletedWithoutGil(std::make_unique<CommandRequestor>(std::move(registry), target, replyTime, trust));
        } else {
            CheckNoKeysForUri(trust, target);
            const network::uri commands = TargetUri(target, "kvt.rr://127.0.0.1:12081/cam1/");
            py::gil_scoped_release release;
            const SignalsBlockedForNewThreads blocked;
            requestor = DeletedWithoutGil(std::make_unique<CommandRequestor>(commands, replyTime));
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    static std::optional<std::chrono::milliseconds> ReplyTime(std::optional<double> seconds) {
        constexpr double day = 86400;
        if (!seconds) {
            return std::nullopt;
        }
        if (!(*seconds > 0 && *seconds <= day)) {
            throw py::value_error("the time-out must be a positive number of seconds, at most 86400 (a day)");
        }
        return std::chrono::milliseconds(static_cast<long>(std::ceil(*seconds * 1000)));
    }

    // Sends the command and hands its reply's future to `withReply`, all with the GIL released once.
    template <class WithReply>
    auto Request(const std::string& command, const std::optional<std::string>& argument, WithReply withReply) {
        if (!requestor) {
            throw Failure("the client of " + target + " is closed");
        }
        // A copy, so that a close by another thread leaves the requestor to this call until it returns.
        const std::shared_ptr<CommandRequestor> sending = requestor;
        py::gil_scoped_release release;
        return withReply(sending->SendCommandAsync(command, argument.value_or("")));
    }

    // Sends the command and waits, Ctrl-C interrupting, until its reply is there.
    boost::future<std::string> Answered(const std::string& command, const std::optional<std::string>& argument) {
        boost::future<std::string> reply =
            Request(command, argument, [](boost::future<std::string> sent) { return sent; });
        WaitInterruptibly([&reply](std::chrono::milliseconds slice) {
            return reply.wait_for(boost::chrono::milliseconds(slice.count())) == boost::future_status::ready;
        });
        return reply;
    }

public:
    std::string Send(const std::string& command, const std::optional<std::string>& argument) {
        return Answered(command, argument).get();
    }

    py::list AcceptedCommands() {
        return ToPython(CommandRequestor::ReadAcceptedCommands(Answered("GetAcceptedCommands", std::nullopt)));
    }

    std::string Model() { return CommandRequestor::ReadModel(Answered("GetModel", std::nullopt)); }

    py::object SendAsync(const std::string& command, const std::optional<std::string>& argument) {
        py::object future = py::module_::import("concurrent.futures").attr("Future")();
        // A command on its way cannot be called back, so the future is never cancelled.
        future.attr("set_running_or_notify_cancel")();
        SharedObject pending = ShareWithMiddleware(future);
        inFlight->Add();
        try {
            Request(command, argument, [&pending, inFlight = inFlight](boost::future<std::string> sent) {
                sent.then(boost::launch::sync,
                          [pending = std::move(pending), inFlight](boost::future<std::string> reply) {
                              futureCompleter.Complete(pending, std::move(reply));
                              inFlight->Remove();
                          });
            });
        } catch (...) {
            inFlight->Remove();
            throw;
        }
        return future;
    }

    // Waits up to the reply time for the replies on their way, then releases the requestor: a command
    // that was sent is never reported as failed while its reply may still come. Those still without a
    // reply then fail saying that their fate is unknown.
    void Close() {
        if (!requestor) {
            return;
        }
        {
            py::gil_scoped_release release;
            inFlight->WaitForAll(replyTime.value_or(defaultReplyTime) + closeMargin);
        }
        requestor.reset();
    }

    const std::string& Target() const { return target; }

private:
    // The middleware's reply time when the client sets none, and the time a reply takes beyond it to
    // reach its future.
    static constexpr std::chrono::milliseconds defaultReplyTime{30000};
    static constexpr std::chrono::milliseconds closeMargin{500};

    std::string target;
    std::optional<std::chrono::milliseconds> replyTime;
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
    std::shared_ptr<CommandRequestor> requestor;
};

// The method of a command: "GetInterfaces" becomes get_interfaces(), and a command whose name the
// client's own methods take gets "_command" appended (Close becomes close_command()).
std::string MethodName(const py::class_<Client>& client, const std::string& command) {
    std::string name;
    for (char c : command) {
        if (std::isupper(static_cast<unsigned char>(c)) && !name.empty()) {
            name += '_';
        }
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return py::hasattr(client, name.c_str()) ? name + "_command" : name;
}

// The argument kinds of the command interfaces' tables, one binding of a command each.
namespace argumentKind {
struct None {};
struct Text {};
struct LogInfo {};
}  // namespace argumentKind

void BindCommand(py::class_<Client>& client, const std::string& command, argumentKind::None) {
    client.def(
        MethodName(client, command).c_str(), [command](Client& self) { return self.Send(command, std::nullopt); },
        ("Sends " + command + " and returns the component's reply text.").c_str());
}

void BindCommand(py::class_<Client>& client, const std::string& command, argumentKind::Text) {
    client.def(
        MethodName(client, command).c_str(),
        [command](Client& self, const std::string& argument) { return self.Send(command, argument); },
        py::arg("argument"), ("Sends " + command + " with its argument text and returns the reply text.").c_str());
}

void BindCommand(py::class_<Client>& client, const std::string& command, argumentKind::LogInfo) {
    client.def(
        MethodName(client, command).c_str(),
        [command](Client& self, const std::string& level, const std::string& logger) {
            return self.Send(command, nlohmann::json{{"logger", logger}, {"level", level}}.dump());
        },
        py::arg("level"), py::arg("logger") = "",
        ("Sends " + command + ": the component's logger `logger` (its root logger when empty) logs from `level` "
         "on, a level name such as DEBUG. Returns the reply text.").c_str());
}

}  // namespace

void BindClient(py::module_& module) {
    acceptedCommandType = AddRecordType(module, "AcceptedCommand", "name transitions",
                                        "A command the component's current state accepts, and the "
                                        "CommandTransitions it may take.");
    commandTransitionType = AddRecordType(module, "CommandTransition", "source targets guard",
                                          "A transition a command may take: the id of the state it leaves "
                                          "from, the ids of the states it goes to (empty when the component "
                                          "stays where it is) and its guard (empty for none), which is "
                                          "evaluated only when the command arrives.");
    py::class_<Client> client(module, "Client",
                              "Sends the standard commands, and any command by name, to one component.");
    client
        .def(py::init<const std::string&, const py::object&, std::optional<double>, const std::optional<std::string>&,
                      const std::optional<std::string>&, const std::optional<std::string>&>(),
             py::arg("target"), py::arg("discovery") = py::none(), py::arg("timeout") = py::none(),
             py::kw_only(), py::arg("key") = py::none(), py::arg("known_keys") = py::none(),
             py::arg("unknown_keys") = py::none(),
             "Commands the component at `target`: its command URI (kvt.rr://HOST:PORT/PATH/), or its identity "
             "in the service registry `discovery` (etcd://HOST:PORT or file:/<path>.yaml), which the client "
             "follows when the component registers again elsewhere. `timeout` is the longest wait for a reply "
             "in seconds; None takes the middleware's default of 30 s. For a component found by identity, `key` is "
             "this client's CURVE key pair (a NAME.key file of zorixKeys), `known_keys` the operator's file of "
             "pinned public keys ('IDENTITY-OR-GLOB KEY' lines): an entry whose key disagrees is refused with "
             "Error, and `unknown_keys` decides about identities the file does not name: 'refuse' (the "
             "default) or 'accept' (trusted on first use, appended to the file).")
        .def("send", &Client::Send, py::arg("command"), py::arg("argument") = py::none(),
             "Sends `command` with its argument text and returns the reply text. Raises CommandError with the "
             "component's text when the component refuses or fails it, TimeoutError when no reply comes in "
             "time, and Error for a command the client does not know.")
        .def("send_async", &Client::SendAsync, py::arg("command"), py::arg("argument") = py::none(),
             "Sends `command` and returns a concurrent.futures.Future of the reply text, which fails with the "
             "exceptions of send(); asyncio.wrap_future() awaits it. Raises Error at once for a command the "
             "client does not know.")
        .def("accepted_commands", &Client::AcceptedCommands,
             "The commands the component's current state accepts, as AcceptedCommands in the order of the "
             "standard event catalogue, each with the CommandTransitions it may take; guards are not evaluated. "
             "Raises Error when the component is too old to tell, and the exceptions of send().")
        .def("model", &Client::Model,
             "The SCXML document of the state chart the component runs (GetModel). Raises Error when the "
             "component is too old to serve it, and the exceptions of send().")
        .def("close", &Client::Close,
             "Waits for the replies of commands on their way (up to the reply time), then releases the "
             "connection; the client sends nothing more.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Client& self, const py::args&) { self.Close(); })
        .def_property_readonly("target", &Client::Target, "The command URI or the identity the client sends to.")
        .def("__repr__", [](const Client& self) { return "zorix.Client('" + self.Target() + "')"; });

#define ZORIX_BIND_COMMAND(Operation, Kind) BindCommand(client, #Operation, argumentKind::Kind{});
#define ZORIX_BIND_INTERFACE(Module, Interface, Operations) Operations(ZORIX_BIND_COMMAND)
    ZORIX_COMMAND_INTERFACES(ZORIX_BIND_INTERFACE)
#undef ZORIX_BIND_INTERFACE
#undef ZORIX_BIND_COMMAND
}

}  // namespace zorix::python
