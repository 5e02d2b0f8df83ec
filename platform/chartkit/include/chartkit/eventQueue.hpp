// The interpreter's external event queue, filled from any thread and drained by the event loop.
#pragma once

#include <chartkit/export.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "chartkit/event.hpp"

namespace chartkit {

class CHARTKIT_API EventQueue {
public:
    using Entry = std::shared_ptr<const Event>;

    // Returns true when the queue was idle, i.e. the caller must arrange for a drain.
    bool Push(Entry event);

    // Appends every queued event to `batch` in arrival order; the queue is idle again afterwards.
    void TakeAll(std::vector<Entry>& batch);

    // Drops every queued event.
    void Clear();

private:
    std::mutex mutex_;
    std::vector<Entry> events_;
    bool drainPending_ = false;
};

}  // namespace chartkit
