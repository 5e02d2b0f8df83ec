// What every interface module does for each of its interfaces: a client class over a request
// channel, and the registration of that client and of the service side with the middleware.
#pragma once

#include <orka/relay/relay.hpp>
#include <orka/relay/rr/service.hpp>

#include <memory>
#include <string>

namespace orka::relay::interfaces {

// The base of the clients: each operation is one call on the channel.
template <class Async>
class ClientOf : public Async {
public:
    explicit ClientOf(std::unique_ptr<rr::RequestChannel> channel) : channel_(std::move(channel)) {}

protected:
    boost::future<std::string> call(const char* operation, const std::string& argument = {}) {
        return channel_->call(operation, argument);
    }

private:
    std::unique_ptr<rr::RequestChannel> channel_;
};

// Registers the service side of interface I, served through `operations`, and its client class,
// whose failed operations leave the error that `makeError` builds.
template <class I, class Async, class Client>
bool registerInterface(const rr::OperationTable<I>& operations, rr::ErrorFactory makeError) {
    TypeRegistry& registry = TypeRegistry::instance();
    registry.add(RelayTypeTraits<I>::libraryName, RelayTypeTraits<I>::name,
                 ServiceMaker<I>([&operations](std::shared_ptr<I> implementation) -> std::shared_ptr<rr::Service> {
                     return std::make_shared<rr::InterfaceService<I>>(std::move(implementation), operations);
                 }));
    registry.add(RelayTypeTraits<Async>::libraryName, RelayTypeTraits<Async>::name,
                 ClientMaker<Async>([makeError](Relay& relay, const network::uri& uri, const rr::qos::QoSList& qos,
                                                const Properties& properties) -> std::unique_ptr<Async> {
                     return std::make_unique<Client>(relay.createRequestChannel(uri, qos, properties, makeError));
                 }));
    return true;
}

}  // namespace orka::relay::interfaces
