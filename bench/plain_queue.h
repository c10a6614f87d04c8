#pragma once
// The benchmarks' plain reference queue: one lock, one condition variable, a deque of callables
// and its worker threads. Any thread may push; the destructor lets the workers finish what is
// queued, then joins them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class PlainQueue {
 public:
  explicit PlainQueue(int workerCount) {
    for (int i = 0; i < workerCount; ++i) workers.emplace_back([this] { Work(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping = true;
    }
    notEmpty.notify_all();
    for (std::thread& worker : workers) worker.join();
  }
  PlainQueue(const PlainQueue&) = delete;
  PlainQueue& operator=(const PlainQueue&) = delete;

  void Push(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      jobs.push_back(std::move(job));
    }
    notEmpty.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mutex;
  std::condition_variable notEmpty;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> workers;
};
