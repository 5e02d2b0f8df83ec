#include <probeif/probeif.hpp>

#include "interfaceRegistration.hpp"

#include <coreif/coreif.hpp>

ORKA_RELAY_TYPE_NAMES(probeif::Introspection, "probeif");
ORKA_RELAY_TYPE_NAMES(probeif::IntrospectionAsync, "probeif");

namespace probeif {

using namespace orka::relay;

Introspection::~Introspection() = default;

namespace {

class IntrospectionClient final : public interfaces::ClientOf<IntrospectionAsync> {
public:
    using ClientOf::ClientOf;

    boost::future<std::string> GetInterfaces() override { return call("GetInterfaces"); }
};

const rr::OperationTable<Introspection> introspectionOperations{
    {"GetInterfaces", rr::withoutArgument(&Introspection::GetInterfaces)},
};

// Introspection has no error type of its own: its failures are the core module's.
const bool registered = interfaces::registerInterface<Introspection, IntrospectionAsync, IntrospectionClient>(
    introspectionOperations,
    [](const std::string& description) { return boost::copy_exception(coreif::ExceptionErr(description)); });

}  // namespace
}  // namespace probeif
