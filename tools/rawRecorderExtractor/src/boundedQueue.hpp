// A queue between two threads that holds at most a fixed number of items: the producer waits while it is
// full, the consumer while it is empty, and closing it ends both waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zorix::extractor {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity(capacity) {}

    // Waits for room. Returns false, and leaves the item, once the queue is closed.
    bool Push(T&& item) {
        std::unique_lock lock(mutex);
        notFull.wait(lock, [this] { return closed || items.size() < capacity; });
        if (closed) {
            return false;
        }
        items.push_back(std::move(item));
        notEmpty.notify_one();
        return true;
    }

    // Waits for an item. After Close, returns the items still queued, then nothing.
    std::optional<T> Pop() {
        std::unique_lock lock(mutex);
        notEmpty.wait(lock, [this] { return closed || !items.empty(); });
        if (items.empty()) {
            return std::nullopt;
        }
        T item = std::move(items.front());
        items.pop_front();
        notFull.notify_one();
        return item;
    }

    // An item if one is queued, without waiting.
    std::optional<T> TryPop() {
        const std::lock_guard lock(mutex);
        if (items.empty()) {
            return std::nullopt;
        }
        T item = std::move(items.front());
        items.pop_front();
        notFull.notify_one();
        return item;
    }

    // Takes no more items; the ones queued can still be popped.
    void Close() {
        const std::lock_guard lock(mutex);
        closed = true;
        notFull.notify_all();
        notEmpty.notify_all();
    }

private:
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    std::deque<T> items;
    bool closed = false;
};

}  // namespace zorix::extractor
