// Must not compile: the handler takes every command of StdCmds but SetLogLevel, and ServeCommands
// names the command it misses instead of leaving the interface unserved.
#include <zorix/componentFramework/commandInterfaces.hpp>

namespace {

struct CommandsWithoutArgument {
    template <zorix::componentFramework::CommandName Name>
    boost::future<std::string> Command() {
        return boost::make_ready_future(std::string(Name.View()));
    }
};

}  // namespace

int main() {
    zorix::componentFramework::CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/comp/"));
    zorix::componentFramework::ServeCommands(replier, std::make_shared<CommandsWithoutArgument>());
}
