// The other process of the messaging tests: a component serving every command interface, or
// publishing states on request.
//
//   messagingPeer serve URI           prints the served URI, then serves until standard input ends
//   messagingPeer publish URI NAME    prints the topic URI, then per input line "state TEXT"
//                                     publishes TEXT and "burst N" publishes "0" to "N-1"
//
// A command answers its own name, followed by ":" and its argument when it takes one. The
// argument FAIL fails the command, SILENT leaves it unanswered and LATER answers it after 200 ms
// from another thread.
#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/statePublisher.hpp>

#include <coreif/coreif.hpp>
#include <probeif/probeif.hpp>
#include <zorixif/zorixif.hpp>

#include <iostream>
#include <thread>

namespace {

using zorix::componentFramework::CommandReplier;
using zorix::componentFramework::StatePublisher;

class AllCommands : public probeif::Introspection,
                    public coreif::StdCmds,
                    public zorixif::RecoverCmds,
                    public zorixif::AlertCmds,
                    public zorixif::UpdateCmds,
                    public zorixif::FuncCmds,
                    public zorixif::MeasCmds,
                    public zorixif::OptCmds,
                    public zorixif::LoopCmds,
                    public zorixif::SuspCmds,
                    public zorixif::ModeCmds,
                    public zorixif::WriteBackCmds {
public:
    boost::future<std::string> GetInterfaces() override { return Answer("GetInterfaces"); }
    boost::future<std::string> Init() override { return Answer("Init"); }
    boost::future<std::string> Enable() override { return Answer("Enable"); }
    boost::future<std::string> Disable() override { return Answer("Disable"); }
    boost::future<std::string> Stop() override { return Answer("Stop"); }
    boost::future<std::string> Reset() override { return Answer("Reset"); }
    boost::future<std::string> Exit() override { return Answer("Exit"); }
    boost::future<std::string> GetState() override { return Answer("GetState"); }
    boost::future<std::string> GetStatus() override { return Answer("GetStatus"); }
    boost::future<std::string> GetVersion() override { return Answer("GetVersion"); }
    boost::future<std::string> SetLogLevel(std::shared_ptr<coreif::LogInfo> info) override {
        return Answer("SetLogLevel", info->getLogger() + "|" + info->getLevel(), info->getLevel());
    }
    boost::future<std::string> Recover() override { return Answer("Recover"); }
    boost::future<std::string> ClearAlerts() override { return Answer("ClearAlerts"); }
    boost::future<std::string> Update(const std::string& argument) override { return Answer("Update", argument); }
    boost::future<std::string> Run() override { return Answer("Run"); }
    boost::future<std::string> Idle() override { return Answer("Idle"); }
    boost::future<std::string> Measure(const std::string& argument) override { return Answer("Measure", argument); }
    boost::future<std::string> Optimise(const std::string& argument) override { return Answer("Optimise", argument); }
    boost::future<std::string> Open() override { return Answer("Open"); }
    boost::future<std::string> Close() override { return Answer("Close"); }
    boost::future<std::string> Suspend() override { return Answer("Suspend"); }
    boost::future<std::string> Resume() override { return Answer("Resume"); }
    boost::future<std::string> GetAvailableModes() override { return Answer("GetAvailableModes"); }
    boost::future<std::string> GetActiveModes() override { return Answer("GetActiveModes"); }
    boost::future<std::string> SetModes(const std::string& argument) override { return Answer("SetModes", argument); }
    boost::future<std::string> SetDeferredModes(const std::string& argument) override {
        return Answer("SetDeferredModes", argument);
    }
    boost::future<std::string> GetDeferredModes() override { return Answer("GetDeferredModes"); }
    boost::future<std::string> WriteBack(const std::string& argument) override { return Answer("WriteBack", argument); }

private:
    boost::future<std::string> Answer(const std::string& command) { return boost::make_ready_future(command); }

    boost::future<std::string> Answer(const std::string& command, const std::string& argument) {
        return Answer(command, argument, argument);
    }

    boost::future<std::string> Answer(const std::string& command, const std::string& argument, const std::string& order) {
        std::string reply = command + ":" + argument;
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

    std::mutex mutex;
    std::vector<std::shared_ptr<boost::promise<std::string>>> unanswered;
};

void Serve(const network::uri& uri) {
    CommandReplier replier(uri);
    auto commands = std::make_shared<AllCommands>();
    orka::relay::rr::Server& server = replier.GetServer();
    const std::string path(uri.path());
    server.registerService<probeif::Introspection>(path + "Introspection", commands);
    server.registerService<coreif::StdCmds>(path + "StdCmds", commands);
    server.registerService<zorixif::RecoverCmds>(path + "RecoverCmds", commands);
    server.registerService<zorixif::AlertCmds>(path + "AlertCmds", commands);
    server.registerService<zorixif::UpdateCmds>(path + "UpdateCmds", commands);
    server.registerService<zorixif::FuncCmds>(path + "FuncCmds", commands);
    server.registerService<zorixif::MeasCmds>(path + "MeasCmds", commands);
    server.registerService<zorixif::OptCmds>(path + "OptCmds", commands);
    server.registerService<zorixif::LoopCmds>(path + "LoopCmds", commands);
    server.registerService<zorixif::SuspCmds>(path + "SuspCmds", commands);
    server.registerService<zorixif::ModeCmds>(path + "ModeCmds", commands);
    server.registerService<zorixif::WriteBackCmds>(path + "WriteBackCmds", commands);
    std::cout << server.getUri().string() << std::endl;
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "serve") {
            Serve(network::uri(args[1]));
            return 0;
        }
        if (args.size() == 3 && args[0] == "publish") {
            Publish(network::uri(args[1]), args[2]);
            return 0;
        }
        std::cerr << "Usage: messagingPeer serve URI | messagingPeer publish URI NAME\n";
    } catch (const std::exception& error) {
        zorix::componentFramework::PrintNestedExceptions(std::cerr, error);
    }
    return 1;
}
