// zorix.Model: a state chart model built, edited, inspected and exported from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace zorix::python {

// Adds StateType, the records State and Transition, and Model to the module.
void BindModel(pybind11::module_& module);

}  // namespace zorix::python
