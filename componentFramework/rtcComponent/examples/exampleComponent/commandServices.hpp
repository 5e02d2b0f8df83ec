// The component's command services: every command becomes the standard event carrying its request,
// and the state machine answers it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/stateMachineEngine.hpp>

namespace zorix::examples {

// Serves, through ServeCommands, every interface whose commands all have a standard event, and
// Introspection.
class CommandServices {
public:
    // `model` is the SCXML document the engine runs, served as it is to GetModel.
    CommandServices(componentFramework::StateMachineEngine& engine, std::string model)
        : engine(engine), model(std::move(model)) {}

    // Posts the command's event with a new request; the reply is the request's.
    template <componentFramework::CommandName Name, class... Payload>
        requires componentFramework::HasCommandEvent<Name>
    boost::future<std::string> Command(Payload... payload) {
        using Event = componentFramework::CommandEvent<Name>;
        typename Event::Request request(std::move(payload)...);
        boost::future<std::string> reply = request.GetReplyFuture();
        engine.PostEvent(std::make_shared<Event>(request));
        return reply;
    }

    // Answered at once: which interfaces are served does not depend on the state.
    template <componentFramework::CommandName Name>
        requires(Name.View() == "GetInterfaces")
    boost::future<std::string> Command() {
        return boost::make_ready_future(ServedInterfaceNames());
    }

    // Worked out by the state machine, after the commands sent before this one.
    template <componentFramework::CommandName Name>
        requires(Name.View() == "GetAcceptedCommands")
    boost::future<std::string> Command() {
        return engine.AnswerAcceptedCommands();
    }

    // Answered at once: the model does not change while the component runs.
    template <componentFramework::CommandName Name>
        requires(Name.View() == "GetModel")
    boost::future<std::string> Command() {
        return boost::make_ready_future(model);
    }

private:
    // The served interfaces, separated by blanks.
    static std::string ServedInterfaceNames();

    componentFramework::StateMachineEngine& engine;
    const std::string model;
};

}  // namespace zorix::examples
