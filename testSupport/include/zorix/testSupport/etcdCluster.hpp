// etcd for tests: one server or a cluster of members on free loopback ports, data in a scratch folder.
#pragma once

#include <zorix/testSupport/childProcess.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorix::testSupport {

class EtcdCluster {
public:
    // Whether the etcd server and etcdctl were found when the tests were configured.
    static bool Available();

    // Starts `members` members, their data in folders under `directory`, and waits until each answers
    // etcdctl's health check. Throws std::runtime_error when the cluster does not become healthy.
    // With `certificates` (a folder made by scripts/protectEtcd.sh) the members serve clients over TLS
    // only, to those with a client certificate of its authority, and etcdctl talks to them as root.
    explicit EtcdCluster(const std::filesystem::path& directory, int members = 1,
                         const std::filesystem::path& certificates = {});
    // Kills every member still running.
    ~EtcdCluster();

    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    // "etcd://127.0.0.1:P1?endpoints=127.0.0.1:P2,...", then "&" and `parameters` when given.
    std::string Endpoint(const std::string& parameters = "") const;
    // The member's client address, 127.0.0.1:PORT.
    const std::string& ClientAddress(int member) const { return members.at(member).clientAddress; }

    // Runs etcdctl against the cluster with `arguments` ("put", KEY, VALUE).
    ProgramResult Control(const std::vector<std::string>& arguments) const;

    // Kills the member with SIGKILL and waits for its end.
    void Kill(int member);
    // Starts a killed member again on the same ports; with `freshData` it starts from an empty data
    // folder (a single-member cluster then is a new, empty registry). Waits until it answers.
    void Restart(int member, bool freshData);

private:
    struct Member {
        std::string name;
        std::string clientAddress;
        std::string peerAddress;
        std::filesystem::path data;
        pid_t pid = 0;
    };

    void Start(Member& member);
    void WaitUntilHealthy(const Member& member) const;
    std::vector<std::string> ControlOptions(const std::string& endpoints) const;

    std::filesystem::path directory;
    std::filesystem::path certificates;
    std::vector<Member> members;
    std::string initialCluster;
};

// A TCP port of 127.0.0.1 that nothing listens on at the moment of the call.
int FreeLoopbackPort();

}  // namespace zorix::testSupport
