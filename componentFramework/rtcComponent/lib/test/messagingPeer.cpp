// The other process of the messaging tests: a component serving every command interface, or
// publishing states on request.
//
//   messagingPeer serve URI [--print] prints the served URI, then serves until standard input ends;
//                                     --print prints the reply of each command with an argument
//   messagingPeer publish URI NAME    prints the topic URI, then per input line "state TEXT"
//                                     publishes TEXT and "burst N" publishes "0" to "N-1"
//   messagingPeer subscribe URI       prints per state "current|change NAME TEXT" and per gap
//                                     "missed N" or "restarted", until standard input ends
//
// A command answers its own name, followed by ":" and its argument when it takes one. The
// argument FAIL fails the command, SILENT leaves it unanswered and LATER answers it after 200 ms
// from another thread.
#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/statePublisher.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using zorix::componentFramework::CommandName;
using zorix::componentFramework::CommandReplier;
using zorix::componentFramework::StatePublisher;

// Takes every command of every interface.
class AllCommands {
public:
    explicit AllCommands(bool printing) : printing(printing) {}

    template <CommandName Name>
    boost::future<std::string> Command() {
        return boost::make_ready_future(std::string(Name.View()));
    }

    template <CommandName Name>
    boost::future<std::string> Command(const std::string& argument) {
        return Answer(std::string(Name.View()), argument, argument);
    }

    template <CommandName Name>
    boost::future<std::string> Command(std::shared_ptr<coreif::LogInfo> info) {
        return Answer(std::string(Name.View()), info->getLogger() + "|" + info->getLevel(), info->getLevel());
    }

private:
    boost::future<std::string> Answer(const std::string& command, const std::string& argument, const std::string& order) {
        std::string reply = command + ":" + argument;
        if (printing) {
            std::cout << reply << std::endl;
        }
        if (order == "FAIL") {
            return boost::make_exceptional_future<std::string>(std::runtime_error(command + " failed as asked"));
        }
        auto promise = std::make_shared<boost::promise<std::string>>();
        if (order == "SILENT") {
            std::lock_guard lock(mutex);
            unanswered.push_back(promise);
        } else if (order == "LATER") {
            std::thread([promise, reply] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                promise->set_value(reply);
            }).detach();
        } else {
            promise->set_value(reply);
        }
        return promise->get_future();
    }

    bool printing;
    std::mutex mutex;
    std::vector<std::shared_ptr<boost::promise<std::string>>> unanswered;
};

void Serve(const network::uri& uri, bool printing) {
    CommandReplier replier(uri);
    zorix::componentFramework::ServeCommands(replier, std::make_shared<AllCommands>(printing));
    std::cout << replier.GetServer().getUri().string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
}

void Publish(const network::uri& uri, const std::string& name) {
    StatePublisher publisher(uri, name);
    std::cout << publisher.GetUri().string() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("state ")) {
            publisher.PublishState(line.substr(6));
        } else if (line.starts_with("burst ")) {
            for (int i = 0, count = std::stoi(line.substr(6)); i < count; ++i) {
                publisher.PublishState(std::to_string(i));
            }
        }
    }
}

void Subscribe(const network::uri& uri) {
    std::mutex output;
    zorix::componentFramework::StateSubscriber subscriber(
        {uri},
        [&output](auto, const std::string& name, const std::string& state, bool current) {
            const std::lock_guard lock(output);
            std::cout << (current ? "current " : "change ") << name << " " << state << std::endl;
        },
        [&output](const network::uri&, const orka::relay::ps::SampleGap& gap) {
            const std::lock_guard lock(output);
            std::cout << (gap.publisherRestarted ? "restarted" : "missed " + std::to_string(gap.missed)) << std::endl;
        },
        {});
    for (std::string line; std::getline(std::cin, line);) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if ((args.size() == 2 || (args.size() == 3 && args[2] == "--print")) && args[0] == "serve") {
            Serve(network::uri(args[1]), args.size() == 3);
            return 0;
        }
        if (args.size() == 3 && args[0] == "publish") {
            Publish(network::uri(args[1]), args[2]);
            return 0;
        }
        if (args.size() == 2 && args[0] == "subscribe") {
            Subscribe(network::uri(args[1]));
            return 0;
        }
        std::cerr << "Usage: messagingPeer serve URI [--print] | messagingPeer publish URI NAME | messagingPeer "
                     "subscribe URI\n";
    } catch (const std::exception& error) {
        zorix::componentFramework::PrintNestedExceptions(std::cerr, error);
    }
    return 1;
}
