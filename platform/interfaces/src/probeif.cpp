#include <probeif/probeif.hpp>

#include "interfaceRegistration.hpp"

#include <coreif/coreif.hpp>

PROBEIF_INTERFACES(ORKA_RELAY_DEFINE_TYPE_NAMES)

namespace probeif {
namespace {

// Introspection has no error type of its own: its failures are the core module's.
boost::exception_ptr makeError(const std::string& description) {
    return boost::copy_exception(coreif::ExceptionErr(description));
}

}  // namespace

PROBEIF_INTERFACES(ORKA_RELAY_DEFINE_INTERFACE)

}  // namespace probeif
