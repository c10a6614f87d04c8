#pragma once
// The process-wide deadlock tracker: while an instance is installed, every rw_lock operation
// reports what its thread waits for, holds and releases, and the tracker searches the wait-for
// graph for a cycle each time a thread is about to wait. A cycle (or a chain of waits longer
// than 1500 steps) is handed to the report callback on the thread that is about to block; that
// thread then waits for the lock as usual: the tracker only reports. Nothing in the service
// installs it; tests and diagnostics do. Any thread may call; one mutex guards the graph and the
// callback runs outside it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "vexo/util/singleton.h"

namespace vexo::util {

class rw_lock;

// The threads (operating-system ids) and locks on the path that closed a cycle.
struct deadlock_report {
  std::unordered_set<std::uint32_t> threads;
  std::unordered_set<const rw_lock*> locks;
};

class deadlock_tracker : public singleton<deadlock_tracker> {
 public:
  using report_callback = std::function<void(const deadlock_report& report)>;  // many times

  explicit deadlock_tracker(report_callback callback = nullptr);

  // The calling thread is about to wait for the lock (shared: as a reader).
  void on_wait(const rw_lock* lock, bool shared);
  // The calling thread took the lock.
  void on_acquired(const rw_lock* lock, bool shared);
  // The calling thread released the lock.
  void on_released(const rw_lock* lock, bool shared);

 private:
  using lock_set = std::unordered_set<const rw_lock*>;
  using thread_set = std::unordered_set<std::uint32_t>;

  struct search;

  // Under mutex_: true when the search from the thread closes a cycle or goes too deep; the
  // path then holds what it went through.
  bool _search_from(std::uint32_t thread, search& state) const;
  bool _visit_lock(const rw_lock* lock, bool readers_block, search& state) const;
  bool _visit_thread(std::uint32_t thread, search& state) const;

  const report_callback callback_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, lock_set> shared_waits_;
  std::unordered_map<std::uint32_t, lock_set> exclusive_waits_;
  std::unordered_map<const rw_lock*, thread_set> shared_holders_;
  std::unordered_map<const rw_lock*, thread_set> exclusive_holders_;
};

}  // namespace vexo::util
