// The ZeroMQ authentication (ZAP) handler of one context: lets a CURVE client in only when its
// public key is on the allow-list of the server or publisher it connects to. It reads each
// allow-list file anew once it changes, so that a key added or removed counts without a restart.
#pragma once

#include "kvt/mailbox.hpp"
#include "kvt/peerWarnings.hpp"

#include <zmq.hpp>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orka::relay::kvt {

class ZapHandler {
public:
    // Binds the context's ZAP endpoint at once, so that no CURVE socket of the context accepts a
    // client before the handler is there, and serves it on a thread of its own.
    ZapHandler(std::shared_ptr<zmq::context_t> context, std::chrono::milliseconds warningInterval);
    ~ZapHandler();

    ZapHandler(const ZapHandler&) = delete;
    ZapHandler& operator=(const ZapHandler&) = delete;

    // Registers the allowed keys (key to name) of a listener described by `listener` (its URI) and
    // `allowListFile`; returns the ZAP domain the listener's socket must name. Safe from any thread.
    std::string admit(std::map<std::string, std::string> allowed, const std::string& listener,
                      const std::string& allowListFile);

    // Names the listener of a domain anew, once it knows its bound port.
    void describe(const std::string& domain, const std::string& listener);

    // Removes a domain that admit() returned; its clients are refused from now on.
    void forget(const std::string& domain);

private:
    // What tells a file's new content from its old: a file written anew or replaced differs in one.
    struct FileVersion {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};

        bool operator==(const FileVersion& other) const;
    };

    struct Listener {
        std::map<std::string, std::string> allowed;
        std::string description;
        std::string allowListFile;
        // Of the content last read or refused; unknown (zero) until the first check, since the file
        // may have changed between its first reading and the listener's registration.
        FileVersion version;
    };

    void serve();
    // Reads the allow-lists whose files changed and puts their keys in force; a file that cannot be
    // used leaves the list it had.
    void reloadChangedAllowLists();
    void reload(const std::string& domain, const std::string& file, const FileVersion& version);
    void answer(std::vector<zmq::message_t>& request);
    // The name of the key, empty when it is refused (and the refusal logged).
    std::string check(const std::string& domain, const std::string& address, const std::string& mechanism,
                      const std::string& key);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t handler_;
    Mailbox mailbox_;
    zmq::socket_t inbox_;
    PeerWarnings warnings_;
    std::mutex mutex_;
    std::map<std::string, Listener> listeners_;
    unsigned long nextDomain_ = 0;
    std::thread thread_;
};

}  // namespace orka::relay::kvt
