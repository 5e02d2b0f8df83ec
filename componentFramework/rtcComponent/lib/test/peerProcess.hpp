// Runs the messaging peer program as a child process talking through its standard streams.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        args.insert(args.begin(), MESSAGING_PEER);
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn");
        }
    }

    // Closing its input ends the peer; one that does not end within 30 s is killed.
    ~PeerProcess() {
        close(input);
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

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line the peer writes, without its newline; throws when none comes within 30 s.
    std::string ReadLine() {
        std::string line;
        for (;;) {
            pollfd readable{output, POLLIN, 0};
            char c;
            if (poll(&readable, 1, 30'000) != 1 || read(output, &c, 1) != 1) {
                throw std::runtime_error("the peer process wrote no line; it printed '" + line + "'");
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    void WriteLine(const std::string& line) {
        std::string text = line + "\n";
        if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::system_error(errno, std::generic_category(), "write to the peer");
        }
    }

private:
    pid_t pid = 0;
    int input = -1;
    int output = -1;
};
