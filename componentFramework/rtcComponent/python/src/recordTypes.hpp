// The plain records the module hands to Python, as named tuples.
#pragma once

#include <pybind11/pybind11.h>

namespace zorix::python {

// Adds the named tuple type `name` with the blank-separated `fields` to the module and returns it; the
// module holds it for the life of the interpreter.
pybind11::handle AddRecordType(pybind11::module_& module, const char* name, const char* fields, const char* doc);

}  // namespace zorix::python
