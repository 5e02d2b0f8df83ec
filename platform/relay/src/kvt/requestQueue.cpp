/*
 * Takes requests in through push(), hands them out through next() and frees a client's slot
 * through done(), which the caller owes once for each entry that next() gave it. A ring of client
 * ids holds the turns: a client stands in it at most once, and after a request of its own is
 * handed out it goes to the end if it may be served again. The map node and ring of a removed
 * client are kept for the next new one.
 */
#include "kvt/requestQueue.hpp"

#include <algorithm>

namespace orka::relay::kvt {

namespace {

// What the ring of an idle client keeps, in requests.
constexpr std::size_t keptCapacity = 64;

template <class T>
void pushGrowing(boost::circular_buffer<T>& ring, T value) {
    // push_back on a full ring overwrites its oldest element, so room is made first: the capacity
    // goes from 0 to 4, 8, 16 and so on.
    if (ring.full()) {
        ring.set_capacity(std::max<std::size_t>(2 * ring.capacity(), 4));
    }
    ring.push_back(std::move(value));
}

void shrink(boost::circular_buffer<RequestQueue::Entry>& ring) {
    if (ring.capacity() > keptCapacity) {
        // Cutting a ring below its size would lose entries; keepIdle() passes only empty ones.
        ring.set_capacity(keptCapacity);
    }
}

}  // namespace

RequestQueue::Admission RequestQueue::push(Entry entry) {
    auto [found, isNew] = addClient(entry.client);
    Client& client = found->second;
    Admission admission = Admission::queued;
    if (client.waiting.size() >= limits_.clientQueueLength) {
        admission = Admission::clientQueueFull;
    } else if (queuedBytes_ + entry.bytes > limits_.queueBytes) {
        admission = Admission::queueFull;
    }
    if (admission != Admission::queued) {
        // A client known before keeps its entry, since it may have requests waiting or in service.
        if (isNew) {
            removeClient(found);
        }
        return admission;
    }
    queuedBytes_ += entry.bytes;
    pushGrowing(client.waiting, std::move(entry));
    offerTurn(found->first, client);
    return admission;
}

std::optional<RequestQueue::Entry> RequestQueue::next() {
    if (turns_.empty()) {
        return std::nullopt;
    }
    // offerTurn() put the id here with a request waiting, and a client with waiting requests is
    // not removed, so at() and front() below find one.
    const std::string id = std::move(turns_.front());
    turns_.pop_front();
    Client& client = clients_.at(id);
    client.inTurn = false;
    Entry entry = std::move(client.waiting.front());
    client.waiting.pop_front();
    queuedBytes_ -= entry.bytes;
    ++client.inService;
    offerTurn(id, client);
    return entry;
}

void RequestQueue::done(const std::string& id) {
    auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    --client.inService;
    if (isIdle(client)) {
        keepIdle(id, client);
        return;
    }
    offerTurn(id, client);
}

void RequestQueue::keepIdle(const std::string& id, Client& client) {
    shrink(client.waiting);
    if (idleClient_ != id) {
        // The previous idle client may have sent a request since, and then it stays.
        if (auto previous = clients_.find(idleClient_); previous != clients_.end() && isIdle(previous->second)) {
            removeClient(previous);
        }
        idleClient_ = id;
    }
}

std::pair<RequestQueue::Clients::iterator, bool> RequestQueue::addClient(const std::string& id) {
    if (auto found = clients_.find(id); found != clients_.end()) {
        return {found, false};
    }
    if (spareClient_.empty()) {
        return clients_.try_emplace(id);
    }
    spareClient_.key() = id;
    return {clients_.insert(std::move(spareClient_)).position, true};
}

void RequestQueue::removeClient(Clients::iterator client) {
    // Its ring was cut when it went idle, or never grew.
    spareClient_ = clients_.extract(client);
    spareClient_.mapped().inService = 0;
    spareClient_.mapped().inTurn = false;
}

void RequestQueue::offerTurn(const std::string& id, Client& client) {
    if (!client.inTurn && !client.waiting.empty() && client.inService < limits_.clientRequestsInService) {
        client.inTurn = true;
        pushGrowing(turns_, id);
    }
}

}  // namespace orka::relay::kvt
