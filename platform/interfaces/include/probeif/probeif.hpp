// The introspection interface module: what a component tells about itself.
#pragma once

#include <orka/relay/typeRegistry.hpp>

#include <boost/thread/future.hpp>

#include <string>

#define PROBEIF_API [[gnu::visibility("default")]]

namespace probeif {

class PROBEIF_API Introspection {
public:
    virtual ~Introspection();

    // The interfaces the component serves, as text.
    virtual boost::future<std::string> GetInterfaces() = 0;
};

// The client of Introspection. A failed operation leaves a coreif::ExceptionErr in its future.
class PROBEIF_API IntrospectionAsync : public Introspection {};

}  // namespace probeif

ORKA_RELAY_TYPE_TRAITS(PROBEIF_API, probeif::Introspection);
ORKA_RELAY_TYPE_TRAITS(PROBEIF_API, probeif::IntrospectionAsync);
