// How the module meets Python's threads: waiting with the GIL released, starting the middleware's
// threads, and calling into Python from them.
#pragma once

#include <pybind11/pybind11.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zorix::python {

// Waits until ready(slice) returns true, calling it with the GIL released and a slice of at most 100 ms.
// Between slices Python's signal handlers run, so that Ctrl-C in a blocking call raises
// KeyboardInterrupt; whatever a handler raises leaves as pybind11::error_already_set.
template <class Ready>
void WaitInterruptibly(Ready&& ready) {
    constexpr std::chrono::milliseconds slice(100);
    for (;;) {
        bool done = false;
        {
            pybind11::gil_scoped_release release;
            done = ready(slice);
        }
        if (done) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
    }
}

// While it lives, the calling thread blocks the asynchronous signals, so that the middleware threads
// started meanwhile inherit a mask without them: SIGINT reaches the interpreter's thread and never
// breaks a middleware thread's wait.
class SignalsBlockedForNewThreads {
public:
    SignalsBlockedForNewThreads();
    ~SignalsBlockedForNewThreads();
    SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
    SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;

private:
    sigset_t previous;
};

// Runs `call` with the GIL on any thread, unless the interpreter is exiting; returns whether it ran.
// A Python exception raised by `call` is reported through sys.unraisablehook, naming `context`.
bool RunWithGil(const char* context, const std::function<void()>& call);

// A Python object that middleware threads may hold: its reference is dropped with the GIL, or left
// when the interpreter is exiting.
using SharedObject = std::shared_ptr<pybind11::object>;
SharedObject ShareWithMiddleware(pybind11::object object);

// Owns an object of the library whose destructor may wait for a middleware thread, which may itself
// wait for the GIL: whoever drops the last reference deletes it with the GIL released.
template <class T>
std::shared_ptr<T> DeletedWithoutGil(std::unique_ptr<T> object) {
    return std::shared_ptr<T>(object.release(), [](T* doomed) {
        if (PyGILState_Check()) {
            pybind11::gil_scoped_release release;
            delete doomed;
        } else {
            delete doomed;
        }
    });
}

// Registers the exit handler after which no middleware thread enters Python: it waits, with the GIL
// released, for the calls running on them.
void StopCallsIntoPythonAtExit();

}  // namespace zorix::python
