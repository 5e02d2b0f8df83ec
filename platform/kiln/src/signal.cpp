/*
 * Keeps one asynchronous wait pending on the io_context and turns each signal that arrives into an
 * event posted to the adapter.
 */
#include "kiln/signal.hpp"

#include <stdexcept>

namespace kiln {

Signal::Signal(boost::asio::io_context& ioContext, SMAdapter& adapter, std::unique_ptr<AnyEvent>&& exitEvent)
    : signals_(ioContext), adapter_(adapter), exitEvent_(std::move(exitEvent)) {
    if (!exitEvent_) {
        throw std::invalid_argument("kiln::Signal: the exit event must not be null");
    }
}

void Signal::Add(int signalNumber) { signals_.add(signalNumber); }

void Signal::Install() {
    if (installed_) {
        throw std::logic_error("kiln::Signal: already installed");
    }
    installed_ = true;
    WaitForSignal();
}

void Signal::WaitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& error, int) {
        if (error) {
            return;  // cancelled: this object may be gone
        }
        // Posts a clone because the original must stay here for later signals; the shared pointer
        // owns the copy.
        adapter_.PostEvent(SharedEvent(exitEvent_->Clone()));
        // async_wait reports a single signal, so without a new wait the next one would post
        // nothing.
        WaitForSignal();
    });
}

}  // namespace kiln
