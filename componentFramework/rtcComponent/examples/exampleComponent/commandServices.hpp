// The component's command services: every command becomes the standard event carrying its request,
// and the state machine answers it.
#pragma once

#include <memory>
#include <string>

#include <coreif/coreif.hpp>
#include <probeif/probeif.hpp>
#include <zorixif/zorixif.hpp>
#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/events.hpp>
#include <zorix/componentFramework/stateMachineEngine.hpp>

namespace zorix::examples {

class CommandServices : public probeif::Introspection,
                        public coreif::StdCmds,
                        public zorixif::RecoverCmds,
                        public zorixif::AlertCmds,
                        public zorixif::UpdateCmds,
                        public zorixif::FuncCmds,
                        public zorixif::MeasCmds,
                        public zorixif::OptCmds,
                        public zorixif::LoopCmds,
                        public zorixif::SuspCmds {
public:
    explicit CommandServices(componentFramework::StateMachineEngine& engine) : engine(engine) {}

    // Registers every interface this component serves under the replier URI's path.
    static void Serve(const std::shared_ptr<CommandServices>& services, componentFramework::CommandReplier& replier,
                      const network::uri& commandUri);

    boost::future<std::string> GetInterfaces() override;
    boost::future<std::string> Init() override { return Post<events::Init>(); }
    boost::future<std::string> Enable() override { return Post<events::Enable>(); }
    boost::future<std::string> Disable() override { return Post<events::Disable>(); }
    boost::future<std::string> Stop() override { return Post<events::Stop>(); }
    boost::future<std::string> Reset() override { return Post<events::Reset>(); }
    boost::future<std::string> Exit() override { return Post<events::Exit>(); }
    boost::future<std::string> GetState() override { return Post<events::GetState>(); }
    boost::future<std::string> GetStatus() override { return Post<events::GetStatus>(); }
    boost::future<std::string> GetVersion() override { return Post<events::GetVersion>(); }
    boost::future<std::string> SetLogLevel(std::shared_ptr<coreif::LogInfo> info) override {
        return Post<events::SetLogLevel>(std::move(info));
    }
    boost::future<std::string> Recover() override { return Post<events::Recover>(); }
    boost::future<std::string> ClearAlerts() override { return Post<events::ClearAlerts>(); }
    boost::future<std::string> Update(const std::string& argument) override { return Post<events::Update>(argument); }
    boost::future<std::string> Run() override { return Post<events::Run>(); }
    boost::future<std::string> Idle() override { return Post<events::Idle>(); }
    boost::future<std::string> Measure(const std::string& argument) override { return Post<events::Measure>(argument); }
    boost::future<std::string> Optimise(const std::string& argument) override {
        return Post<events::Optimise>(argument);
    }
    boost::future<std::string> Open() override { return Post<events::Open>(); }
    boost::future<std::string> Close() override { return Post<events::Close>(); }
    boost::future<std::string> Suspend() override { return Post<events::Suspend>(); }
    boost::future<std::string> Resume() override { return Post<events::Resume>(); }

private:
    template <class Event, class... Payload>
    boost::future<std::string> Post(Payload&&... payload) {
        typename Event::Request request(std::forward<Payload>(payload)...);
        boost::future<std::string> reply = request.GetReplyFuture();
        engine.PostEvent(std::make_shared<Event>(request));
        return reply;
    }

    componentFramework::StateMachineEngine& engine;
};

}  // namespace zorix::examples
