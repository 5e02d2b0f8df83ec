// The requests a server has received and not yet answered: bounded per client and in bytes, and
// served in turn across clients, so that one client's flood cannot hold the others up.
#pragma once

#include "kvt/messages.hpp"

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace orka::relay::kvt {

class RequestQueue {
public:
    struct Limits {
        // Requests of one client waiting to be served.
        std::size_t clientQueueLength = 0;
        // Requests of one client served and not yet answered; its further requests wait.
        std::size_t clientRequestsInService = 0;
        // The encoded size of all waiting requests together.
        std::size_t queueBytes = 0;
    };

    struct Entry {
        std::string client;   // the ROUTER socket's routing id of the connection
        std::string user;     // the client's key name, empty in plain text
        std::string address;  // the client's IP address
        std::size_t bytes = 0;
        Request request;
        // Past it the client no longer waits for the reply, on the server's steady clock.
        std::chrono::steady_clock::time_point deadline{};
    };

    enum class Admission { queued, clientQueueFull, queueFull };

    explicit RequestQueue(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }

    // Queues the entry unless that would pass a limit.
    Admission push(Entry entry);

    // The next request to serve, taking the clients in turn; it counts as in service until done()
    // is called for its client. Empty when every client is waiting for answers or has nothing queued.
    std::optional<Entry> next();

    // A request of `client` has been answered (or dropped).
    void done(const std::string& client);

private:
    // Rings that grow as needed and keep their memory, which a deque would give back and ask for again
    // as requests pass through.
    struct Client {
        boost::circular_buffer<Entry> waiting;
        std::size_t inService = 0;
        bool inTurn = false;
    };

    using Clients = std::unordered_map<std::string, Client>;

    // A client with nothing queued or in service is removed once another one is idle too, and its entry
    // kept for the next new one: a client that sends a request at a time is neither removed nor added
    // for each, and idle clients cost at most one small entry.
    std::pair<Clients::iterator, bool> addClient(const std::string& id);
    void keepIdle(const std::string& id, Client& client);
    void removeClient(Clients::iterator client);
    static bool isIdle(const Client& client) { return client.waiting.empty() && client.inService == 0; }

    // Puts the client at the end of the turns when it has a request it may be served.
    void offerTurn(const std::string& id, Client& client);

    Limits limits_;
    Clients clients_;
    Clients::node_type spareClient_;
    std::string idleClient_;
    // The clients with a request to serve, in the order of their turns.
    boost::circular_buffer<std::string> turns_;
    std::size_t queuedBytes_ = 0;
};

}  // namespace orka::relay::kvt
