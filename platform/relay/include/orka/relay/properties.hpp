// Middleware properties: free-form settings that an implementation reads by name.
#pragma once

#include <map>
#include <string>

namespace orka::relay {

using Properties = std::map<std::string, std::string>;

}  // namespace orka::relay
