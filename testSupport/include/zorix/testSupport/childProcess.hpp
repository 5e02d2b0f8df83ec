// Child programs for tests and benchmarks: run one to its end, or talk to one through its standard
// streams. Programs are started directly (posix_spawn), so arguments need no shell quoting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorix::testSupport {

struct ProgramResult {
    // The exit status, or 128 plus the number of the signal that ended the program, as a shell says it.
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Written to the program's standard input, which is then closed.
    std::string input;
    // NAME=VALUE entries added to (or replacing those of) the test's own environment.
    std::vector<std::string> environment;
    // A program still running after this is killed, and RunProgram throws.
    std::chrono::seconds timeout{300};
};

// Runs `program` with `arguments` to its end and returns its exit code and what it printed. Throws
// std::system_error when it cannot be started and std::runtime_error when it outlives the time-out.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunOptions& options = {});

// A program that runs beside the test and talks through its standard input and output; its standard
// error is the test's. Closing its input (at destruction) ends it; one that does not end within 30 s
// is killed.
class PeerProcess {
public:
    // `environment`: NAME=VALUE entries added to (or replacing those of) the test's own environment.
    // Throws std::system_error when the program cannot be started.
    PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line the peer writes, without its newline; throws std::runtime_error when none comes
    // within 30 s.
    std::string ReadLine();

    // Throws std::system_error when the peer no longer reads.
    void WriteLine(const std::string& line);

    pid_t Pid() const { return pid; }

    // Sends SIGSTOP and returns once every thread of the peer has stopped, which the signal reaches
    // asynchronously; throws std::runtime_error when they have not within 30 s.
    void Stop();

private:
    pid_t pid = 0;
    int input = -1;
    int output = -1;
};

}  // namespace zorix::testSupport
