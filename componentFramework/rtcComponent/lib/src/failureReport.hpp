// Failure reports of callbacks that the library must not let through: logged, then dropped.
#pragma once

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/logging/logging.hpp>

#include <fmt/format.h>
#include <log4cplus/loglevel.h>

#include <utility>

namespace zorix::componentFramework::detail {

// Inside a catch (...) handler: logs the formatted message with the exception in flight nested,
// at ERROR on the "zorix" logger. Nothing is formatted when ERROR is disabled.
template <typename... Args>
void ReportFailure(fmt::format_string<Args...> format, Args&&... args) {
    if (GetLogger("zorix").isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
        LogFailure(fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace zorix::componentFramework::detail
