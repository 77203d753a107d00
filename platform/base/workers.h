// Sharing work out to the cores: the same function on this thread and on
// helper threads, which pull their tasks from whatever the function shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo {

// Runs `work` on this thread and on helper threads, at most one thread per
// core, `maxThreads` and `tasks` in all, and returns when every one has
// finished. Fewer helpers when the system refuses a thread: the work still
// gets done on this one.
template <typename Work>
void runOnWorkers(std::size_t tasks, std::size_t maxThreads, const Work& work) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({cores, maxThreads, tasks});
    std::vector<std::thread> pool;
    pool.reserve(threads);  // so that only starting a thread can fail below
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& t : pool) t.join();
}

}  // namespace kivo
