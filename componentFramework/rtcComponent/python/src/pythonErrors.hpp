// The module's exceptions, zorix.Error and its kinds, made from the library's failures.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>

namespace zorix::python {

// A misuse of the module itself (a closed client, a target that is no URI), raised as zorix.Error.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adds Error, TimeoutError and CommandError to the module, and translates the library's failures into
// them wherever they leave a bound function.
void BindErrors(pybind11::module_& module);

// The Python exception for a failure: TimeoutError for a reply that did not come in time,
// CommandError for a command the component refused or failed, Error for any other. The message holds
// the nested causes, one per line and indented, and the attribute `causes` their texts, outermost first.
pybind11::object ToPythonError(std::exception_ptr failure);

}  // namespace zorix::python
