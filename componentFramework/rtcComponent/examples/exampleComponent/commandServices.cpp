#include "commandServices.hpp"

namespace zorix::examples {
namespace {

const char* const servedInterfaces[] = {"Introspection", "StdCmds",  "RecoverCmds", "AlertCmds", "UpdateCmds",
                                        "FuncCmds",      "MeasCmds", "OptCmds",     "LoopCmds",  "SuspCmds"};

}  // namespace

void CommandServices::Serve(const std::shared_ptr<CommandServices>& services,
                            componentFramework::CommandReplier& replier, const network::uri& commandUri) {
    orka::relay::rr::Server& server = replier.GetServer();
    const std::string path(commandUri.path());
    server.registerService<probeif::Introspection>(path + "Introspection", services);
    server.registerService<coreif::StdCmds>(path + "StdCmds", services);
    server.registerService<zorixif::RecoverCmds>(path + "RecoverCmds", services);
    server.registerService<zorixif::AlertCmds>(path + "AlertCmds", services);
    server.registerService<zorixif::UpdateCmds>(path + "UpdateCmds", services);
    server.registerService<zorixif::FuncCmds>(path + "FuncCmds", services);
    server.registerService<zorixif::MeasCmds>(path + "MeasCmds", services);
    server.registerService<zorixif::OptCmds>(path + "OptCmds", services);
    server.registerService<zorixif::LoopCmds>(path + "LoopCmds", services);
    server.registerService<zorixif::SuspCmds>(path + "SuspCmds", services);
}

// Answered at once: which interfaces are served does not depend on the state.
boost::future<std::string> CommandServices::GetInterfaces() {
    std::string names;
    for (const char* name : servedInterfaces) {
        names += names.empty() ? name : std::string(" ") + name;
    }
    return boost::make_ready_future(names);
}

}  // namespace zorix::examples
