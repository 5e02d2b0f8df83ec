// Where a client sends its commands and a watch listens: the URIs the caller names.
#pragma once

#include <network/uri.hpp>
#include <pybind11/pybind11.h>

#include <string>

namespace zorix::python {

// The URI a target names; `example` is a URI of the kind expected, for the error text. `discovery`
// must be None. Throws Failure that says what to give instead, or network::uri_syntax_error.
network::uri TargetUri(const std::string& target, const pybind11::object& discovery, const std::string& example);

}  // namespace zorix::python
