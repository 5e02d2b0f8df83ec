// The error a chart document that cannot be run is refused with.
#pragma once

#include <stdexcept>

namespace chartkit {

// The message reads "<document>:<line>: <element> '<id>': <problem>".
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace chartkit
