// Turns POSIX signals into the exit event of a state machine.
#pragma once

#include <kiln/export.hpp>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "kiln/anyEvent.hpp"
#include "kiln/smAdapter.hpp"

namespace kiln {

class KILN_API Signal {
public:
    // Takes over the exit event; throws std::invalid_argument when it is null.
    Signal(boost::asio::io_context& ioContext, SMAdapter& adapter, std::unique_ptr<AnyEvent>&& exitEvent);
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Throws boost::system::system_error for a number that is not a signal that can be caught.
    void Add(int signalNumber);

    // From now on each added signal posts a clone of the exit event. Throws std::logic_error
    // when called twice.
    void Install();

private:
    void WaitForSignal();

    boost::asio::signal_set signals_;
    SMAdapter& adapter_;
    std::unique_ptr<AnyEvent> exitEvent_;
    bool installed_ = false;
};

}  // namespace kiln
