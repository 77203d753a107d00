// The main queue: the main thread runs tasks queued to it, some of them after a
// delay on the monotonic clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

namespace kivo::transport {

class MainQueue {
public:
    using Clock = std::chrono::steady_clock;

    void post(std::function<void()> task) { postAt(Clock::now(), std::move(task)); }
    void postAfter(Clock::duration delay, std::function<void()> task) { postAt(Clock::now() + delay, std::move(task)); }
    void postAt(Clock::time_point when, std::function<void()> task);

    // Runs tasks in the order of their times (posting order among equal times)
    // until stop() is called.
    void run();
    void stop();

private:
    struct Entry {
        Clock::time_point when;
        unsigned long long sequence;
        std::function<void()> task;
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : sequence > other.sequence;
        }
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
    unsigned long long nextSequence_ = 0;
    bool stopped_ = false;
};

// The process's main queue.
MainQueue& mainQueue();

// Runs the main queue on the calling thread for ever.
[[noreturn]] void dispatchMain();

}  // namespace kivo::transport
