// The introspection interface module: what a component tells about itself.
#pragma once

#include <orka/relay/interfacesExport.hpp>

#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <string>

namespace probeif {

class RELAY_INTERFACES_API Introspection {
public:
    virtual ~Introspection();

    // The interfaces the component serves, as text.
    virtual boost::future<std::string> GetInterfaces() = 0;
};

// The client of Introspection. A failed operation leaves a coreif::ExceptionErr in its future.
class RELAY_INTERFACES_API IntrospectionAsync : public Introspection {};

}  // namespace probeif

ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, probeif::Introspection);
ORKA_RELAY_TYPE_TRAITS(RELAY_INTERFACES_API, probeif::IntrospectionAsync);
