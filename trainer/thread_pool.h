#pragma once

// A fixed set of worker threads that run one job at a time, all of them together; the calling
// thread takes part as worker 0. A job is a function of the worker index.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Velkor::Trainer {

class ThreadPool {
public:
    explicit ThreadPool(int threads) : count(threads < 1 ? 1 : threads) {
        for (int t = 1; t < count; ++t) workers.emplace_back([this, t] { loop(t); });
    }
    ~ThreadPool() {
        {
            std::lock_guard lock(m);
            quit = true;
            ++generation;
        }
        wake.notify_all();
        for (std::thread& w : workers) w.join();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return count; }

    // Runs job(t) for every worker t and returns when all have finished.
    void run(const std::function<void(int)>& job) {
        {
            std::lock_guard lock(m);
            current = &job;
            pending = count - 1;
            ++generation;
        }
        wake.notify_all();
        job(0);
        std::unique_lock lock(m);
        done.wait(lock, [this] { return pending == 0; });
        current = nullptr;
    }

private:
    void loop(int t) {
        unsigned seen = 0;
        for (;;) {
            const std::function<void(int)>* job;
            {
                std::unique_lock lock(m);
                wake.wait(lock, [&] { return generation != seen; });
                seen = generation;
                if (quit) return;
                job = current;
            }
            (*job)(t);
            std::lock_guard lock(m);
            if (--pending == 0) done.notify_one();
        }
    }

    int count;
    std::vector<std::thread> workers;
    std::mutex m;
    std::condition_variable wake, done;
    const std::function<void(int)>* current = nullptr;
    int pending = 0;
    unsigned generation = 0;
    bool quit = false;
};

} // namespace Velkor::Trainer
