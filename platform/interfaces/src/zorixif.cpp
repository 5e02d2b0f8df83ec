/*
 * Defines the zorixif error type and expands the module's interface table, which registers its
 * services and clients and makes failed operations end in zorixif::ExceptionErr.
 */
#include <zorixif/zorixif.hpp>

#include "interfaceRegistration.hpp"

ZORIXIF_INTERFACES(ORKA_RELAY_DEFINE_TYPE_NAMES)

namespace zorixif {

ExceptionErr::ExceptionErr(const std::string& description) : orka::relay::RelayException(description) {}
ExceptionErr::~ExceptionErr() = default;

namespace {

boost::exception_ptr makeError(const std::string& description) { return boost::copy_exception(ExceptionErr(description)); }

}  // namespace

ZORIXIF_INTERFACES(ORKA_RELAY_DEFINE_INTERFACE)

}  // namespace zorixif
