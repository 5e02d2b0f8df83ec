/*
 * Makes a Python named tuple class at run time; release() leaves its reference with the returned
 * handle, which never drops it.
 */
#include "recordTypes.hpp"

namespace py = pybind11;

namespace zorix::python {

py::handle AddRecordType(py::module_& module, const char* name, const char* fields, const char* doc) {
    py::object type = py::module_::import("collections").attr("namedtuple")(name, fields);
    type.attr("__module__") = "zorix";
    type.attr("__doc__") = doc;
    module.add_object(name, type);
    return type.release();
}

}  // namespace zorix::python
