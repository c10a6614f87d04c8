#include "ostrel/util/Event.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "Futex.h"
#include "WaitDeadline.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/WindowsUtils.h"

namespace ostrel {
namespace util {
namespace {

// The bits of an event's word.
constexpr ui32 SIGNALLED = 1;
constexpr ui32 WAITERS = 2;  // threads wait (they sit in the word's bucket); changed under its lock
constexpr ui32 MANUAL_RESET = 4;  // fixed when the event is made

// One thread blocked in Wait, on its own stack so that waiting allocates nothing. It sleeps on
// released, which the releasing thread sets after unlinking it, so that the waiter needs no lock
// to leave.
struct Waiter : IntrusiveList<Waiter>::Node {
  explicit Waiter(const std::atomic<ui32>* word_) : word(word_) {}
  const std::atomic<ui32>* const word;  // the event waited for
  std::atomic<ui32> released{0};
};

// The waiters of every event in the process, spread over buckets by the address of the event's
// word; each bucket lists its waiters oldest first, so an auto-reset signal or a pulse releases
// exactly the oldest waiter of its event, and a pulse never reaches a thread that starts waiting
// after it. Made on first use, never destroyed.
class WaiterTable {
 public:
  struct Bucket {
    std::mutex mutex;
    IntrusiveList<Waiter> waiters;
  };

  static Bucket& BucketOf(const std::atomic<ui32>& word) {
    static Bucket* const buckets = new Bucket[BUCKETS];
    const auto address = reinterpret_cast<std::uintptr_t>(&word);
    return buckets[(address >> 2) * 0x9E3779B97F4A7C15ull >> (64 - BUCKET_BITS)];
  }

 private:
  static constexpr int BUCKET_BITS = 6;
  static constexpr std::size_t BUCKETS = std::size_t{1} << BUCKET_BITS;
};

using Bucket = WaiterTable::Bucket;

// Under the bucket's lock: unlinks the oldest waiter of word (every one of them with all) and
// wakes it; WAITERS is cleared once none is left. False when none was waiting. A released waiter
// may return, and free the event, as soon as it sees its mark: neither the word nor the waiter
// is touched after that.
bool Release(Bucket& bucket, std::atomic<ui32>& word, bool all) {
  IntrusiveList<Waiter> leaving;
  bool othersLeft = false;
  bucket.waiters.for_each([&](Waiter* waiter) {
    if (waiter->word != &word) return true;
    if (!all && !leaving.empty()) {
      othersLeft = true;
      return false;
    }
    bucket.waiters.erase(waiter);
    leaving.push_back(waiter);
    return true;
  });
  if (!othersLeft) word.fetch_and(~WAITERS, std::memory_order_relaxed);
  const bool released = !leaving.empty();
  while (Waiter* waiter = leaving.pop_front()) {
    waiter->released.store(1, std::memory_order_release);
    FutexWake(waiter->released, 1);
  }
  return released;
}

// Under the bucket's lock: unlinks a waiter whose time ran out; WAITERS is cleared when it was
// the word's last.
void Leave(Bucket& bucket, std::atomic<ui32>& word, Waiter& leaving) {
  bucket.waiters.erase(&leaving);
  bool othersLeft = false;
  bucket.waiters.for_each([&](Waiter* waiter) { return !(othersLeft = waiter->word == &word); });
  if (!othersLeft) word.fetch_and(~WAITERS, std::memory_order_relaxed);
}

// Takes the signal when there is one: an auto-reset event gives it up, a manual-reset event keeps
// it. current is the word as last read, with acquire order (so that a signal seen in it brings
// what its signaller wrote before); a failed exchange reads it again the same way.
bool TryTake(std::atomic<ui32>& word, ui32& current) {
  while ((current & SIGNALLED) != 0) {
    if ((current & MANUAL_RESET) != 0) return true;
    if (word.compare_exchange_weak(current, current & ~SIGNALLED, std::memory_order_acquire,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

// Events by name: the words alive in the process. Created on first use, never destroyed.
class NameTable {
 public:
  static NameTable& Instance() {
    static NameTable* const instance = new NameTable;
    return *instance;
  }

  // The live word of that name, or a new one holding the given state.
  std::shared_ptr<std::atomic<ui32>> Open(const std::string& name, ui32 state) {
    std::lock_guard<std::mutex> guard(mutex);
    std::weak_ptr<std::atomic<ui32>>& entry = words[name];
    std::shared_ptr<std::atomic<ui32>> word = entry.lock();
    if (word == nullptr) {
      word = std::shared_ptr<std::atomic<ui32>>(
          new std::atomic<ui32>(state), [name](std::atomic<ui32>* dead) { Close(name, dead); });
      entry = word;
    }
    return word;
  }

 private:
  // The last Event of a name went: forget the name unless it was opened anew meanwhile.
  static void Close(const std::string& name, std::atomic<ui32>* dead) {
    delete dead;
    NameTable& table = Instance();
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto entry = table.words.find(name);
    if (entry != table.words.end() && entry->second.expired()) table.words.erase(entry);
  }

  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::atomic<ui32>>> words;
};

}  // namespace

Event::Event(bool manualReset, i32 initialState)
    : word((manualReset ? MANUAL_RESET : 0) | (initialState == 1 ? SIGNALLED : 0)) {}

Event::Event(bool manualReset, i32 initialState, const std::string& name)
    : Event(manualReset, initialState) {
  if (name.empty()) return;
  // Names follow the system's rule: valid UTF-8 only (1113 otherwise).
  MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  named = NameTable::Instance().Open(name, word.load());
}

Event::~Event() = default;

bool Event::Signal() {
  std::atomic<ui32>& state = Word();
  ui32 current = state.load(std::memory_order_relaxed);
  if ((current & MANUAL_RESET) != 0) {
    current = state.fetch_or(SIGNALLED, std::memory_order_release);
    if ((current & WAITERS) != 0) {
      Bucket& bucket = WaiterTable::BucketOf(state);
      std::lock_guard<std::mutex> guard(bucket.mutex);
      Release(bucket, state, true);
    }
    return true;
  }
  // Auto-reset: kept for the next waiter while nobody waits, else handed to the oldest waiter.
  while ((current & WAITERS) == 0) {
    if (state.compare_exchange_weak(current, current | SIGNALLED, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  Bucket& bucket = WaiterTable::BucketOf(state);
  std::lock_guard<std::mutex> guard(bucket.mutex);
  // The waiters may all have run out of time meanwhile.
  if (!Release(bucket, state, false)) state.fetch_or(SIGNALLED, std::memory_order_release);
  return true;
}

bool Event::SignalAll() {
  std::atomic<ui32>& state = Word();
  Bucket& bucket = WaiterTable::BucketOf(state);
  std::lock_guard<std::mutex> guard(bucket.mutex);
  // Not signalled before the waiters go: one released may free the event.
  const ui32 current = state.fetch_and(~SIGNALLED, std::memory_order_release);
  if ((current & WAITERS) != 0) Release(bucket, state, (current & MANUAL_RESET) != 0);
  return true;
}

bool Event::Reset() {
  std::atomic<ui32>& state = Word();
  // Mostly not signalled: a read costs less than a change.
  if ((state.load(std::memory_order_relaxed) & SIGNALLED) != 0) {
    state.fetch_and(~SIGNALLED, std::memory_order_relaxed);
  }
  return true;
}

bool Event::Wait(const TimeSpec& timeSpec) {
  std::atomic<ui32>& state = Word();
  ui32 current = state.load(std::memory_order_acquire);
  if (TryTake(state, current)) return true;
  const auto deadline = WaitDeadline(timeSpec);
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return false;

  Waiter waiter(&state);
  Bucket& bucket = WaiterTable::BucketOf(state);
  {
    std::lock_guard<std::mutex> guard(bucket.mutex);
    // Taking the signal and joining the waiters are one step against a signal that tests
    // WAITERS without the lock.
    current = state.load(std::memory_order_acquire);
    for (;;) {
      if (TryTake(state, current)) return true;
      if (state.compare_exchange_weak(current, current | WAITERS, std::memory_order_acquire,
                                      std::memory_order_acquire)) {
        break;
      }
    }
    bucket.waiters.push_back(&waiter);
  }
  while (waiter.released.load(std::memory_order_acquire) == 0) {
    if (FutexWait(waiter.released, 0, deadline)) continue;
    std::lock_guard<std::mutex> guard(bucket.mutex);
    // Released just as the time ran out: the signal was given to this waiter.
    if (waiter.released.load(std::memory_order_acquire) != 0) return true;
    Leave(bucket, state, waiter);
    return false;
  }
  return true;
}

}  // namespace util
}  // namespace ostrel
