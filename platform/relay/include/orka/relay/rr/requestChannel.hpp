// The transport of one client: sends the operations of one service and yields their replies.
#pragma once

#include <orka/relay/export.hpp>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <functional>
#include <string>

namespace orka::relay::rr {

// Turns the description of a failed operation into the interface's own error type, made with
// boost::copy_exception so that the reply future rethrows it with its type.
using ErrorFactory = std::function<boost::exception_ptr(const std::string& description)>;

class ORKA_RELAY_API RequestChannel {
public:
    virtual ~RequestChannel() = default;

    // The future holds the reply text; it fails with the interface's error when the service
    // failed, with ReplyTimeout past the reply time and with RelayException when the server could
    // not dispatch the request.
    virtual boost::future<std::string> call(const std::string& operation, const std::string& argument = {}) = 0;
};

}  // namespace orka::relay::rr
