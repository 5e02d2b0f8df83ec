/*
 * Starts child programs on pipes and turns failures into exceptions. Spawn gives the child its
 * pipe ends as standard streams. RunProgram then serves all pipes in one poll loop until both
 * outputs are closed and collects the exit status, while PeerProcess keeps one end of each pipe
 * for a conversation by lines. Both ignore SIGPIPE for the whole process from then on, so writing
 * to a child that has gone returns an error instead of ending the test.
 */
#include <zorix/testSupport/childProcess.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace zorix::testSupport {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Both ends of a pipe, closed when still open at the end.
struct Pipe {
    Pipe() {
        // Close-on-exec keeps the test's own ends out of the child, which would never see its
        // input end if it held the write end itself. The copies that Spawn makes with dup2 lose
        // the flag and stay open.
        if (pipe2(ends.data(), O_CLOEXEC) != 0) {
            ThrowErrno("pipe");
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    // Hands the descriptor to the caller and leaves -1, so the destructor does not close it again.
    int TakeRead() { return std::exchange(ends[0], -1); }
    int TakeWrite() { return std::exchange(ends[1], -1); }
    void CloseRead() {
        if (ends[0] >= 0) {
            close(TakeRead());
        }
    }
    void CloseWrite() {
        if (ends[1] >= 0) {
            close(TakeWrite());
        }
    }
    std::array<int, 2> ends{-1, -1};
};

// The test's environment with `changes` (NAME=VALUE) applied.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
    // Keyed by name, so a change replaces an entry: A=1 in the environment and the change A=2
    // leave only A=2. Among changes of one name the last wins.
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        entries[text.substr(0, text.find('='))] = text;
    }
    for (const std::string& change : changes) {
        entries[change.substr(0, change.find('='))] = change;
    }
    std::vector<std::string> result;
    for (auto& [name, entry] : entries) {
        result.push_back(std::move(entry));
    }
    return result;
}

// The pointers lead into the strings themselves, which must stay alive and unchanged while in use;
// the final null marks the end of the list.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `program` with the given pipe ends as its standard streams (-1: the test's own stream).
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, std::vector<std::string> environment,
            int stdinEnd, int stdoutEnd, int stderrEnd) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers = PointersTo(argv);
    std::vector<char*> environmentPointers = PointersTo(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::array<std::pair<int, int>, 3> streams{{{stdinEnd, STDIN_FILENO}, {stdoutEnd, STDOUT_FILENO}, {stderrEnd, STDERR_FILENO}}};
    for (const auto& [end, stream] : streams) {
        if (end >= 0) {
            posix_spawn_file_actions_adddup2(&actions, end, stream);
        }
    }
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and does not search PATH.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
    }
    return pid;
}

// Exit status 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunOptions& options) {
    Pipe in;
    Pipe out;
    Pipe err;
    const pid_t pid = Spawn(program, arguments, EnvironmentWith(options.environment), in.ends[0], out.ends[1], err.ends[1]);
    // The child has its own copies by now. An output's write end left open here would hide the end
    // of that output, and the loop below would run into the time-out.
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();
    signal(SIGPIPE, SIG_IGN);

    ProgramResult result;
    std::string_view pending = options.input;
    if (pending.empty()) {
        in.CloseWrite();
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (out.ends[0] >= 0 || err.ends[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::array<pollfd, 3> watched{{{out.ends[0], POLLIN, 0}, {err.ends[0], POLLIN, 0}, {in.ends[1], POLLOUT, 0}}};
        // The time left is checked first, because poll takes a negative time-out as waiting for
        // ever. Ends already closed are -1, which poll skips.
        if (left.count() <= 0 || poll(watched.data(), watched.size(), static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw std::runtime_error(program + " ran longer than " + std::to_string(options.timeout.count()) + " s");
        }
        if (watched[2].revents != 0) {
            const ssize_t written = write(in.ends[1], pending.data(), pending.size());
            // With 10 bytes pending, a result of 4 leaves 6. A failed write, as when the program
            // no longer reads, drops the rest and closes the input without failing the run.
            pending.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : pending.size());
            if (pending.empty()) {
                in.CloseWrite();
            }
        }
        for (auto [index, pipe, text] : {std::tuple{0, &out, &result.out}, std::tuple{1, &err, &result.err}}) {
            // Not only POLLIN counts: once the writer is gone, poll may report POLLHUP alone, and
            // the read below then returns 0 and closes the end.
            if (watched[index].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t count = read(pipe->ends[0], buffer, sizeof buffer);
            if (count > 0) {
                text->append(buffer, static_cast<std::size_t>(count));
            } else {
                pipe->CloseRead();
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = ExitCodeOf(status);
    return result;
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
    Pipe toChild;
    Pipe fromChild;
    pid = Spawn(program, arguments, EnvironmentWith(environment), toChild.ends[0], fromChild.ends[1], -1);
    // Taken only once Spawn has succeeded; if it throws, the pipes close themselves. The child's
    // ends close when this constructor returns, so the end of the peer shows as the end of its
    // output.
    input = toChild.TakeWrite();
    output = fromChild.TakeRead();
    signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
    close(input);
    // 300 waits of 100 ms make 30 s. A peer left stopped by Stop() cannot react to its closed
    // input, so it takes the full time and then SIGKILL, which ends stopped processes too.
    for (int waited = 0; waited < 300; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            close(output);
            return;
        }
        poll(nullptr, 0, 100);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(output);
}

std::string PeerProcess::ReadLine() {
    std::string line;
    for (;;) {
        pollfd readable{output, POLLIN, 0};
        char c;
        // Single bytes are read so that nothing after the newline is consumed and the next call
        // starts there. Output that ends without a newline is a failure, reported with the partial
        // line.
        if (poll(&readable, 1, 30'000) != 1 || read(output, &c, 1) != 1) {
            throw std::runtime_error("the peer process wrote no line; it printed '" + line + "'");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

void PeerProcess::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ThrowErrno("write to the peer");
    }
}

void PeerProcess::Stop() {
    if (kill(pid, SIGSTOP) != 0) {
        ThrowErrno("stop the peer");
    }
    const auto stopped = [this] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream stat(task.path() / "stat");
            const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The state follows the thread's name in parentheses, as in "42 (worker) T 1". The
            // name may contain spaces, so counting fields would mislead. T means stopped, t
            // stopped by a tracer.
            if (line.find(") T ") == std::string::npos && line.find(") t ") == std::string::npos) {
                return false;
            }
        }
        return true;
    };
    for (int attempt = 0; !stopped(); ++attempt) {
        if (attempt == 3000) {
            throw std::runtime_error("the peer did not stop within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zorix::testSupport
