// What every interface module does for each of its interfaces: a client class over a request
// channel, the table through which the service side is called, and the registration of both with the
// middleware, all expanded from the module's interface table (see orka/relay/interfaceTable.hpp).
#pragma once

#include <orka/relay/interfaceTable.hpp>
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

// How a client sends the argument of each kind, and how the service side hands it to the
// implementation; a module with a kind of its own defines ORKA_RELAY_CALL_<kind> and
// ORKA_RELAY_SERVE_<kind> before expanding its table.
#define ORKA_RELAY_CALL_None(Operation) call(#Operation)
#define ORKA_RELAY_CALL_Text(Operation) call(#Operation, argument)
#define ORKA_RELAY_SERVE_None orka::relay::rr::withoutArgument
#define ORKA_RELAY_SERVE_Text orka::relay::rr::withText

#define ORKA_RELAY_CLIENT_OPERATION(Operation, Kind)                                 \
    boost::future<std::string> Operation(ORKA_RELAY_PARAMETERS_##Kind) override { \
        return ORKA_RELAY_CALL_##Kind(Operation);                                  \
    }

#define ORKA_RELAY_OPERATION_ENTRY(Operation, Kind) {#Operation, ORKA_RELAY_SERVE_##Kind(&Service::Operation)},

// Defines, in the module's namespace, what ORKA_RELAY_DECLARE_INTERFACE declared: the service's
// destructor, the client class, the operation table and their registration, whose failed operations
// leave the error that the module's makeError(description) builds.
#define ORKA_RELAY_DEFINE_INTERFACE(Module, Interface, Operations)                                          \
    Interface::~Interface() = default;                                                                     \
    namespace {                                                                                            \
    class Interface##Client final : public orka::relay::interfaces::ClientOf<Interface##Async> {           \
    public:                                                                                                \
        using ClientOf::ClientOf;                                                                          \
        Operations(ORKA_RELAY_CLIENT_OPERATION)                                                            \
    };                                                                                                     \
    const orka::relay::rr::OperationTable<Interface> Interface##Operations = [] {                          \
        using Service = Interface;                                                                         \
        return orka::relay::rr::OperationTable<Service>{Operations(ORKA_RELAY_OPERATION_ENTRY)};           \
    }();                                                                                                   \
    const bool Interface##Registered =                                                                     \
        orka::relay::interfaces::registerInterface<Interface, Interface##Async, Interface##Client>(        \
            Interface##Operations, makeError);                                                             \
    }

// At global scope: the names under which the interface and its client are registered.
#define ORKA_RELAY_DEFINE_TYPE_NAMES(Module, Interface, Operations) \
    ORKA_RELAY_TYPE_NAMES(Module::Interface, #Module);              \
    ORKA_RELAY_TYPE_NAMES(Module::Interface##Async, #Module);
