// The toolkit's exception and the printing of an exception with its nested causes.
#pragma once

#include <zorix/commonServices/export.hpp>

#include <orka/error/paxException.hpp>

#include <ostream>
#include <string>

namespace zorix::componentFramework {

class ZORIX_COMMON_SERVICES_API ZorixException : public orka::error::PaxBaseException {
public:
    explicit ZorixException(const std::string& message);
    ZorixException(const ZorixException&) = default;
    ZorixException& operator=(const ZorixException&) = default;
    ~ZorixException() override;
};

// Writes one line per exception of the chain, outermost first, each nested one indented two
// spaces more than its parent. A line names the source place when the raise site recorded one.
ZORIX_COMMON_SERVICES_API void PrintNestedExceptions(std::ostream& out, const std::exception& exception);

}  // namespace zorix::componentFramework
