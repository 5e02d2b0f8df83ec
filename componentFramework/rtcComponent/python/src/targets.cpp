#include "targets.hpp"

#include "pythonErrors.hpp"

namespace zorix::python {

network::uri TargetUri(const std::string& target, const pybind11::object& discovery, const std::string& example) {
    if (!discovery.is_none()) {
        throw Failure("this build of zorix has no service discovery: give the component's URI, such as " + example +
                      ", and no discovery endpoint");
    }
    network::uri uri(target);
    if (uri.scheme().empty()) {
        throw Failure("'" + target + "' is not a URI: give the component's URI, such as " + example);
    }
    return uri;
}

}  // namespace zorix::python
