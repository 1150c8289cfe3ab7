// A fixed-size byte queue between the thread that issues commands and the serve thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace x10 {

class TvyrX10Buffer {
public:
    static constexpr int kSize = 1024;
    // Equal indices mean empty, so one slot always stays free.
    static constexpr int kCapacity = kSize - 1;

    // Raises EvyrX10 when the queue is full; nothing unread is ever overwritten.
    void Put(uint8_t byte);
    // All or nothing: raises before storing anything when `count` bytes do not fit,
    // so a command block never goes in half.
    void PutBuffer(const uint8_t* bytes, int count);
    // Raises EvyrX10 "No data available on queue" when empty.
    uint8_t Get();
    // Safe to call without the lock (the serve loop peeks with it).
    bool HasData() const;
    int Count() const;
    void Clear();
    int ReadPosition() const;
    // Gives back bytes already taken; `position` must lie in 0..1023.
    void SetReadPosition(int position);

    // The data operations do not lock: users lock around a sequence of them.
    // The lock is recursive. lock()/unlock() let std::lock_guard hold it.
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::array<uint8_t, kSize> data_{};
    std::atomic<int32_t> read_{0};
    std::atomic<int32_t> write_{0};
    std::recursive_mutex mutex_;
};

}  // namespace x10
