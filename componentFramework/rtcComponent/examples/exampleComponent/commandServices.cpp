/*
 * Joins the served interface names with single blanks, leaving none at either end.
 */
#include "commandServices.hpp"

namespace zorix::examples {

std::string CommandServices::ServedInterfaceNames() {
    std::string names;
    for (const std::string& name : componentFramework::ServedInterfaces<CommandServices>()) {
        names += names.empty() ? name : " " + name;
    }
    return names;
}

}  // namespace zorix::examples
