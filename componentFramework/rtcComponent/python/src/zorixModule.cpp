// The extension module zorix._zorix, which the package zorix re-exports.
#include "client.hpp"
#include "model.hpp"
#include "pythonErrors.hpp"
#include "pythonThreads.hpp"
#include "stateWatch.hpp"
#include "targets.hpp"

#include <pybind11/pybind11.h>

// Python runs this body on import. BindStateWatch and BindDiscovery also set the static type
// handles their records are made from, so both must run before any watch or discover() call.
PYBIND11_MODULE(_zorix, module) {
    module.doc() = "The library's command client, state subscriber and state chart model, for the package zorix.";
    zorix::python::BindErrors(module);
    zorix::python::BindClient(module);
    zorix::python::BindStateWatch(module);
    zorix::python::BindModel(module);
    zorix::python::BindDiscovery(module);
    zorix::python::StopCallsIntoPythonAtExit();
}
