// Turns SIGINT, SIGTERM and SIGHUP into a request to stop the run at the next packet; a second one
// ends the program at once.
#pragma once

#include <stdexcept>
#include <string>

namespace zorix::extractor {

class InterruptRequests {
public:
    // Installs the handlers, one set at a time; the destructor puts the previous ones back.
    InterruptRequests();
    ~InterruptRequests();

    InterruptRequests(const InterruptRequests&) = delete;
    InterruptRequests& operator=(const InterruptRequests&) = delete;

    // The number of the signal received, or 0.
    static int Received();
    // Becomes readable when a signal is received, so that a wait for input can watch it; -1 while no
    // handlers are installed.
    static int WakeDescriptor();
};

// Raised by a wait for input that a signal cut short.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string SignalName(int signal);

}  // namespace zorix::extractor
