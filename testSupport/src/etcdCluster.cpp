/*
 * Runs a local etcd cluster as child processes, with each member on its own loopback ports and
 * with its own data folder and log. The constructor fixes all addresses first, then starts every
 * member, and only then waits for each to answer a health check through etcdctl. Tests can kill a
 * member and restart it, with its old data or without. A non-empty certificates folder switches
 * client traffic to TLS for the servers and for etcdctl alike, while members talk to each other
 * over plain HTTP.
 */
#include <zorix/testSupport/etcdCluster.hpp>

#include <zorix/testSupport/childProcess.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace zorix::testSupport {

namespace {

// Applies to each wait for one member, not to the start of the whole cluster.
constexpr auto healthTimeout = std::chrono::seconds(30);

}  // namespace

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname.
int FreeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "no free loopback port");
    }
    // The port must be released before the caller's server can bind it.
    close(probe);
    return ntohs(address.sin_port);
}

bool EtcdCluster::Available() { return ETCD_EXECUTABLE[0] != '\0' && ETCDCTL_EXECUTABLE[0] != '\0'; }

EtcdCluster::EtcdCluster(const std::filesystem::path& directory, int memberCount,
                         const std::filesystem::path& certificates)
    : directory(directory), certificates(certificates) {
    for (int index = 0; index < memberCount; ++index) {
        Member member;
        member.name = "member" + std::to_string(index);
        member.clientAddress = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
        member.peerAddress = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
        member.data = directory / member.name;
        initialCluster += (index == 0 ? "" : ",") + member.name + "=http://" + member.peerAddress;
        members.push_back(member);
    }
    try {
        // All are started before the first wait: a member reports healthy only once a majority has
        // elected a leader, so waiting for the first one alone would time out in a larger cluster.
        for (Member& member : members) {
            Start(member);
        }
        for (const Member& member : members) {
            WaitUntilHealthy(member);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the members
        // already started are stopped here.
        for (int index = 0; index < memberCount; ++index) {
            Kill(index);
        }
        throw;
    }
}

EtcdCluster::~EtcdCluster() {
    for (int index = 0; index < static_cast<int>(members.size()); ++index) {
        Kill(index);
    }
}

std::string EtcdCluster::Endpoint(const std::string& parameters) const {
    std::string endpoint = "etcd://" + members.front().clientAddress;
    std::string query;
    for (std::size_t index = 1; index < members.size(); ++index) {
        query += (index == 1 ? "endpoints=" : ",") + members[index].clientAddress;
    }
    if (!parameters.empty()) {
        query += (query.empty() ? "" : "&") + parameters;
    }
    return query.empty() ? endpoint : endpoint + "?" + query;
}

// Builds the start of an etcdctl command line, with the executable as its first element. The short
// timeouts make an attempt on a member that is down fail quickly, so WaitUntilHealthy can try
// again.
std::vector<std::string> EtcdCluster::ControlOptions(const std::string& endpoints) const {
    if (certificates.empty()) {
        return {ETCDCTL_EXECUTABLE, "--endpoints=" + endpoints, "--dial-timeout=1s", "--command-timeout=2s"};
    }
    return {ETCDCTL_EXECUTABLE,
            "--endpoints=https://" + endpoints,
            "--dial-timeout=1s",
            "--command-timeout=2s",
            "--cacert=" + (certificates / "ca.crt").string(),
            "--cert=" + (certificates / "root.crt").string(),
            "--key=" + (certificates / "root.key").string()};
}

// Asks the first member only, so that one must be running. A failed command shows in the result's
// exit code.
ProgramResult EtcdCluster::Control(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = ControlOptions(members.front().clientAddress);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command.front(), {command.begin() + 1, command.end()});
}

void EtcdCluster::Kill(int index) {
    Member& member = members.at(index);
    // Makes a second call harmless, and keeps kill from getting pid 0, which would signal the
    // test's own process group.
    if (member.pid > 0) {
        kill(member.pid, SIGKILL);
        // Returns once the process is gone, so its ports and data folder are free for Restart.
        waitpid(member.pid, nullptr, 0);
        member.pid = 0;
    }
}

// The member must have been stopped with Kill before, since Start overwrites its pid. Enough other
// members must be up for a majority, or the health check times out.
void EtcdCluster::Restart(int index, bool freshData) {
    Member& member = members.at(index);
    if (freshData) {
        // The log lies beside the data folder, not in it, and so survives.
        std::filesystem::remove_all(member.data);
    }
    Start(member);
    WaitUntilHealthy(member);
}

// Short heartbeats and elections, so that a cluster that lost a member elects a leader within a second.
void EtcdCluster::Start(Member& member) {
    const std::string log = (directory / (member.name + ".log")).string();
    const std::string clientScheme = certificates.empty() ? "http://" : "https://";
    std::vector<std::string> arguments{ETCD_EXECUTABLE,
                                       "--name=" + member.name,
                                       "--data-dir=" + member.data.string(),
                                       "--listen-client-urls=" + clientScheme + member.clientAddress,
                                       "--advertise-client-urls=" + clientScheme + member.clientAddress,
                                       "--listen-peer-urls=http://" + member.peerAddress,
                                       "--initial-advertise-peer-urls=http://" + member.peerAddress,
                                       "--initial-cluster=" + initialCluster,
                                       "--initial-cluster-state=new",
                                       "--heartbeat-interval=50",
                                       "--election-timeout=500"};
    if (!certificates.empty()) {
        // With --client-cert-auth the server turns away clients without a certificate signed by
        // this CA, which is why ControlOptions passes one too.
        arguments.insert(arguments.end(), {"--cert-file=" + (certificates / "server.crt").string(),
                                           "--key-file=" + (certificates / "server.key").string(),
                                           "--trusted-ca-file=" + (certificates / "ca.crt").string(),
                                           "--client-cert-auth"});
    }
    // Filled only after the last insertion into `arguments`: growing that vector later could move
    // the strings and leave these pointers dangling.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output from before a restart in the same log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to follow the open, as it copies the standard output just redirected, so that both
    // streams reach the log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = posix_spawn(&member.pid, ETCD_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // The pid is unspecified after a failed spawn; zero keeps Kill from signalling an
        // unrelated process.
        member.pid = 0;
        throw std::system_error(error, std::generic_category(), "cannot start " ETCD_EXECUTABLE);
    }
}

void EtcdCluster::WaitUntilHealthy(const Member& member) const {
    const auto deadline = std::chrono::steady_clock::now() + healthTimeout;
    // Outlives the loop so that the error text of the last attempt can go into the exception.
    ProgramResult health;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> command = ControlOptions(member.clientAddress);
        command.insert(command.end(), {"endpoint", "health"});
        health = RunProgram(command.front(), {command.begin() + 1, command.end()});
        if (health.exitCode == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("etcd " + member.name + " at " + member.clientAddress +
                             " did not become healthy: " + health.err + " (log: " +
                             (directory / (member.name + ".log")).string() + ")");
}

}  // namespace zorix::testSupport
