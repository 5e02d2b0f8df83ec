// The logger of the middleware, "orka.relay".
#pragma once

#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>

namespace orka::relay::kvt {

inline log4cplus::Logger& logger() { return zorix::componentFramework::GetLogger("orka.relay"); }

}  // namespace orka::relay::kvt
