// The error a chart document that cannot be run is refused with.
#pragma once

#include <chartkit/export.hpp>

#include <stdexcept>

namespace chartkit {

// The message reads "<document>:<line>: <element> '<id>': <problem>".
class CHARTKIT_API LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace chartkit
