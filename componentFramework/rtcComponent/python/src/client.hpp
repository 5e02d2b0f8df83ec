// zorix.Client: the standard commands of one component, sent from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace zorix::python {

// Adds Client to the module, with one method per command of the command interfaces.
void BindClient(pybind11::module_& module);

}  // namespace zorix::python
