#include "chartkit/eventQueue.hpp"

#include <iterator>
#include <utility>

namespace chartkit {

bool EventQueue::Push(Entry event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return !std::exchange(drainPending_, true);
}

void EventQueue::TakeAll(std::vector<Entry>& batch) {
    std::lock_guard lock(mutex_);
    if (batch.empty()) {
        batch.swap(events_);  // keeps both vectors' capacity in use: no allocation per drain
    } else {
        batch.insert(batch.end(), std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
        events_.clear();
    }
    drainPending_ = false;
}

void EventQueue::Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    drainPending_ = false;
}

}  // namespace chartkit
