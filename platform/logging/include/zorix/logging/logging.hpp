// The toolkit's access to its log4cplus loggers.
#pragma once

#include <zorix/logging/export.hpp>

#include <log4cplus/logger.h>

#include <string>

namespace zorix::componentFramework {

// The logger of that name: the same object for the whole life of the process. Until the program
// configures log4cplus itself, records go to standard error with their time and level.
ZORIX_LOGGING_API log4cplus::Logger& GetLogger(const std::string& name);

}  // namespace zorix::componentFramework
