// The server side of one interface: operations called by name with their encoded argument.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/relayException.hpp>

#include <boost/thread/future.hpp>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace orka::relay::rr {

class ORKA_RELAY_API Service {
public:
    virtual ~Service() = default;

    // The future holds the reply text, or the failure that the client receives as the interface's
    // error. Throws RelayException for an operation the service does not offer.
    virtual boost::future<std::string> invoke(const std::string& operation, const std::string& argument) = 0;
};

// How one operation of interface I is called: decodes the argument and calls the implementation.
template <class I>
using Operation = std::function<boost::future<std::string>(I&, const std::string& argument)>;

template <class I>
using OperationTable = std::map<std::string, Operation<I>>;

// An operation that takes no argument; the argument bytes are ignored.
template <class I>
Operation<I> withoutArgument(boost::future<std::string> (I::*operation)()) {
    return [operation](I& implementation, const std::string&) { return (implementation.*operation)(); };
}

// An operation that takes the argument bytes as its text.
template <class I>
Operation<I> withText(boost::future<std::string> (I::*operation)(const std::string&)) {
    return [operation](I& implementation, const std::string& argument) { return (implementation.*operation)(argument); };
}

// Serves an implementation of I through its table of operations.
template <class I>
class ORKA_RELAY_API InterfaceService final : public Service {
public:
    InterfaceService(std::shared_ptr<I> implementation, const OperationTable<I>& operations)
        : implementation_(std::move(implementation)), operations_(operations) {}

    boost::future<std::string> invoke(const std::string& operation, const std::string& argument) override {
        auto found = operations_.find(operation);
        if (found == operations_.end()) {
            throw RelayException("The service offers no operation '" + operation + "'");
        }
        // An implementation that throws instead of failing its future fails the same way.
        try {
            return found->second(*implementation_, argument);
        } catch (const std::exception& error) {
            return boost::make_exceptional_future<std::string>(std::runtime_error(error.what()));
        }
    }

private:
    std::shared_ptr<I> implementation_;
    const OperationTable<I>& operations_;
};

}  // namespace orka::relay::rr
