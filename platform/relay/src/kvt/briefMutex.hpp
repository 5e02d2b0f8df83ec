// A mutex for sections of a few microseconds that two busy threads take in turn.
#pragma once

#include <mutex>

namespace orka::relay::kvt {

// A thread that finds it taken tries again for a few microseconds before it sleeps: waking a sleeping
// thread takes longer than such a section lasts. Meets the standard's Lockable requirements.
class BriefMutex {
public:
    void lock() {
        for (int attempt = 0; attempt < spinningAttempts; ++attempt) {
            if (mutex_.try_lock()) {
                return;
            }
            pause();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int spinningAttempts = 200;

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::mutex mutex_;
};

}  // namespace orka::relay::kvt
