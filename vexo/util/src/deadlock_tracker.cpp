#include "vexo/util/deadlock_tracker.h"

#include "ostrel/util/Thread.h"

namespace vexo::util {

namespace {

// Waits chained deeper than this count as a cycle: the search must end.
constexpr std::uint64_t max_depth = 1500;

template <typename Map, typename Key>
const typename Map::mapped_type* find_set(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

// The path being searched and its depth (threads and locks on it).
struct deadlock_tracker::search {
  deadlock_report path;
  std::uint64_t depth = 0;
};

deadlock_tracker::deadlock_tracker(report_callback callback) : callback_(std::move(callback)) {}

void deadlock_tracker::on_wait(const rw_lock* lock, bool shared) {
  const std::uint32_t thread = ostrel::util::GetCurrentThreadId();
  search state;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    (shared ? shared_waits_ : exclusive_waits_)[thread].insert(lock);
    state.path.threads.insert(thread);
    state.depth = 1;
    found = _search_from(thread, state);
    // A reported wait is dropped from the graph, so the same cycle is not reported again by
    // every later search that passes this thread.
    if (found) (shared ? shared_waits_ : exclusive_waits_)[thread].erase(lock);
  }
  if (found && callback_) callback_(state.path);
}

void deadlock_tracker::on_acquired(const rw_lock* lock, bool shared) {
  const std::uint32_t thread = ostrel::util::GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(mutex_);
  (shared ? shared_waits_ : exclusive_waits_)[thread].erase(lock);
  (shared ? shared_holders_ : exclusive_holders_)[lock].insert(thread);
}

void deadlock_tracker::on_released(const rw_lock* lock, bool shared) {
  const std::uint32_t thread = ostrel::util::GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(mutex_);
  (shared ? shared_holders_ : exclusive_holders_)[lock].erase(thread);
}

bool deadlock_tracker::_search_from(std::uint32_t thread, search& state) const {
  // A writer waits for readers and the writer; a reader only for the writer.
  if (const lock_set* waits = find_set(exclusive_waits_, thread)) {
    for (const rw_lock* lock : *waits) {
      if (_visit_lock(lock, true, state)) return true;
    }
  }
  if (const lock_set* waits = find_set(shared_waits_, thread)) {
    for (const rw_lock* lock : *waits) {
      if (_visit_lock(lock, false, state)) return true;
    }
  }
  return false;
}

bool deadlock_tracker::_visit_lock(const rw_lock* lock, bool readers_block, search& state) const {
  if (!state.path.locks.insert(lock).second) return true;
  if (++state.depth > max_depth) return true;
  if (const thread_set* holders = find_set(exclusive_holders_, lock)) {
    for (const std::uint32_t holder : *holders) {
      if (_visit_thread(holder, state)) return true;
    }
  }
  if (readers_block) {
    if (const thread_set* holders = find_set(shared_holders_, lock)) {
      for (const std::uint32_t holder : *holders) {
        if (_visit_thread(holder, state)) return true;
      }
    }
  }
  state.path.locks.erase(lock);
  --state.depth;
  return false;
}

bool deadlock_tracker::_visit_thread(std::uint32_t thread, search& state) const {
  if (!state.path.threads.insert(thread).second) return true;
  if (++state.depth > max_depth) return true;
  if (_search_from(thread, state)) return true;
  state.path.threads.erase(thread);
  --state.depth;
  return false;
}

}  // namespace vexo::util
