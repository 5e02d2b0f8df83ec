// The queue behind zorix.watch(): the states that components publish, kept until Python takes them.
#pragma once

#include <pybind11/pybind11.h>

namespace zorix::python {

// Adds Sample and the internal _StateQueue to the module; the package's Watch iterates over the queue.
void BindStateWatch(pybind11::module_& module);

}  // namespace zorix::python
