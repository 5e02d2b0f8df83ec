/*
 * Turns a message into a ZorixException wrapped as Failure, which is either kept as an
 * exception_ptr for a later rethrow or printed with its nested exceptions into one log entry.
 */
#include <zorix/componentFramework/exceptions.hpp>

#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>

#include <sstream>

namespace zorix::componentFramework {
namespace {

using Failure = detail::UnspecifiedNested<ZorixException>;

std::string DescribeFailureInFlight(const std::string& message) {
    std::ostringstream text;
    PrintNestedExceptions(text, Failure(ZorixException(message)));
    std::string description = text.str();
    // Drops only the final newline; those inside the text stay.
    if (!description.empty() && description.back() == '\n') {
        description.pop_back();
    }
    return description;
}

}  // namespace

const std::string STD_OK_REPLY = "OK";

std::exception_ptr CaptureFailure(const std::string& message) {
    return std::make_exception_ptr(Failure(ZorixException(message)));
}

void LogFailure(const std::string& message) {
    // The macro evaluates the description only when ERROR is enabled.
    LOG4CPLUS_ERROR(GetLogger("zorix"), DescribeFailureInFlight(message));
}

}  // namespace zorix::componentFramework
