#include "pythonThreads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace py = pybind11;

namespace zorix::python {

namespace {

// Counts the middleware threads inside Python, and shuts the door on them at exit: the interpreter
// must not be entered from a thread it does not know once it has started finalising.
class Door {
public:
    bool Enter() {
        const std::lock_guard lock(mutex);
        if (shut) {
            return false;
        }
        ++inside;
        return true;
    }

    void Leave() {
        const std::lock_guard lock(mutex);
        --inside;
        left.notify_all();
    }

    void Shut() {
        std::unique_lock lock(mutex);
        shut = true;
        left.wait(lock, [this] { return inside == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    int inside = 0;
    bool shut = false;
};

// Never destroyed: middleware threads may knock while the process exits.
Door& door = *new Door;

// The thread state of a middleware thread: made on its first call into Python and kept until the thread
// ends, since making one for each call maps and unmaps memory every time.
class KeptThreadState {
public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    void MakeUnlessKnown() {
        if (PyGILState_GetThisThreadState() == nullptr) {
            state = PyThreadState_New(PyInterpreterState_Main());
        }
    }

    ~KeptThreadState() {
        if (state != nullptr && door.Enter()) {
            PyEval_RestoreThread(state);
            PyThreadState_Clear(state);
            PyThreadState_DeleteCurrent();
            door.Leave();
        }
    }

private:
    PyThreadState* state = nullptr;
};

thread_local KeptThreadState keptThreadState;

// Holds the GIL for its life, on any thread that has a thread state.
class GilHeld {
public:
    GilHeld() : gil(PyGILState_Ensure()) {}
    ~GilHeld() { PyGILState_Release(gil); }
    GilHeld(const GilHeld&) = delete;
    GilHeld& operator=(const GilHeld&) = delete;

private:
    PyGILState_STATE gil;
};

}  // namespace

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
    sigset_t asynchronous;
    sigfillset(&asynchronous);
    // Faults raised by the thread itself must stay deliverable.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) {
        sigdelset(&asynchronous, fault);
    }
    pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

bool RunWithGil(const char* context, const std::function<void()>& call) {
    if (!door.Enter()) {
        return false;
    }
    const std::unique_ptr<Door, void (*)(Door*)> leaving(&door, [](Door* entered) { entered->Leave(); });
    keptThreadState.MakeUnlessKnown();
    const GilHeld gil;
    try {
        call();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable(context);
    }
    return true;
}

SharedObject ShareWithMiddleware(py::object object) {
    return SharedObject(new py::object(std::move(object)), [](py::object* held) {
        // Once the interpreter is going, the reference is left: its objects are not ours to touch.
        RunWithGil("dropping a reference", [held] { held->dec_ref(); });
        held->release();
        delete held;
    });
}

void StopCallsIntoPythonAtExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release release;
        door.Shut();
    }));
}

}  // namespace zorix::python
