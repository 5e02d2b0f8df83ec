/*
 * Serves a component's commands at one URI: the constructor loads the relay that the scheme names,
 * creates the server and runs it on a thread of its own, and the destructor closes the server and
 * joins that thread.
 */
#include <zorix/componentFramework/commandReplier.hpp>

#include <zorix/componentFramework/exceptions.hpp>

namespace zorix::componentFramework {

namespace {

// "kvt" for "kvt.rr"; a scheme without a dot names the implementation whole.
std::string ImplementationName(const network::uri& uri) {
    std::string scheme(uri.scheme());
    return scheme.substr(0, scheme.find('.'));
}

}  // namespace

CommandReplier::CommandReplier(const network::uri& uri) : CommandReplier(uri, orka::relay::Properties()) {}

CommandReplier::CommandReplier(const network::uri& uri, const orka::relay::Properties& properties) try {
    orka::relay::rr::qos::QoSList qos = orka::relay::rr::qos::QoS::DEFAULT;
    relay = orka::relay::loadRelay(ImplementationName(uri), properties);
    server = relay->createServer(uri, qos, properties);
    servingThread = std::thread([this] {
        try {
            // An exception leaving a thread's function would end the process, so it is logged
            // instead.
            server->run();
        } catch (...) {
            LogFailure("The command server at '" + server->getUri().string() + "' stopped serving");
        }
    });
} catch (const std::exception&) {
    ZORIX_THROW_CONSTRUCTION_FAILED(CommandReplier);
}

CommandReplier::~CommandReplier() {
    // Closing comes first, since join() waits for run() to return.
    server->close();
    if (servingThread.joinable()) {
        servingThread.join();
    }
}

}  // namespace zorix::componentFramework
