/*
 * Keeps timed tasks in a heap and runs them on the thread that called run(), while other threads
 * post or stop under the same mutex.
 */
#include "platform/transport/main_queue.h"

#include <unistd.h>

namespace kivo::transport {

void MainQueue::postAt(Clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        entries_.push(Entry{when, nextSequence_++, std::move(task)});
    }
    changed_.notify_all();
}

void MainQueue::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (entries_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto when = entries_.top().when;
        if (Clock::now() < when) {
            changed_.wait_until(lock, when);
            continue;
        }
        // The heap orders by time and sequence alone, so moving the task out leaves it valid for
        // pop().
        auto task = std::move(const_cast<Entry&>(entries_.top()).task);
        entries_.pop();
        // Unlocked so that the task can itself post or stop.
        lock.unlock();
        task();
        lock.lock();
    }
    stopped_ = false;
}

void MainQueue::stop() {
    {
        std::lock_guard guard(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

MainQueue& mainQueue() {
    // Never destroyed: connection threads may still post while the process ends.
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void dispatchMain() {
    for (;;) mainQueue().run();
}

}  // namespace kivo::transport
