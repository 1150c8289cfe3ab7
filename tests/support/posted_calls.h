// Calls handed to "the main thread" in a test whose own thread plays it: they wait until
// the test runs them, so the test decides when deliveries happen.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace x10test {

class PostedCalls {
public:
    using Call = std::function<void()>;

    // What the code under test is given to post with; safe from any thread.
    std::function<void(Call)> Poster()
    {
        return [this](Call call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        };
    }
    size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // The main thread's turn: runs everything posted so far, and what that posts.
    void RunAll()
    {
        for (;;) {
            Call call;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty())
                    return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<Call> calls_;
};

}  // namespace x10test
