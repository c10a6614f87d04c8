#include "ostrel/util/Event.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "WaitDeadline.h"
#include "ostrel/util/IntrusiveList.h"
#include "ostrel/util/WindowsUtils.h"

namespace ostrel {
namespace util {
namespace {

// One thread blocked in Wait, released by a signal or a pulse. Lives on that thread's stack, so
// waiting allocates nothing.
struct Waiter : IntrusiveList<Waiter>::Node {
  std::condition_variable released;
  bool isReleased = false;
};

}  // namespace

struct Event::State {
  State(bool manualReset_, bool signalled_) : manualReset(manualReset_), signalled(signalled_) {}

  // Releases the oldest waiter; false when none waits. Called with mutex held.
  bool ReleaseOne() {
    Waiter* waiter = waiters.pop_front();
    if (waiter == nullptr) return false;
    waiter->isReleased = true;
    waiter->released.notify_one();
    return true;
  }

  void ReleaseAll() {
    while (ReleaseOne()) {
    }
  }

  const bool manualReset;
  std::mutex mutex;
  bool signalled;
  // The threads waiting now, oldest first: an auto-reset signal or pulse releases exactly the
  // oldest, and a pulse never reaches a thread that starts waiting after it.
  IntrusiveList<Waiter> waiters;
};

namespace {

// Events by name: the states alive in the process. Created on first use, never destroyed.
class NameTable {
 public:
  static NameTable& Instance() {
    static NameTable* const instance = new NameTable;
    return *instance;
  }

  // The live state of that name, or a new one made with the given kind and initial state.
  std::shared_ptr<Event::State> Open(const std::string& name, bool manualReset, bool signalled) {
    std::lock_guard<std::mutex> guard(mutex);
    std::weak_ptr<Event::State>& entry = states[name];
    std::shared_ptr<Event::State> state = entry.lock();
    if (state == nullptr) {
      state = std::shared_ptr<Event::State>(new Event::State(manualReset, signalled),
                                            [name](Event::State* dead) { Close(name, dead); });
      entry = state;
    }
    return state;
  }

 private:
  // The last Event of a name went: forget the name unless it was opened anew meanwhile.
  static void Close(const std::string& name, Event::State* dead) {
    delete dead;
    NameTable& table = Instance();
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto entry = table.states.find(name);
    if (entry != table.states.end() && entry->second.expired()) table.states.erase(entry);
  }

  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Event::State>> states;
};

}  // namespace

Event::Event(bool manualReset, i32 initialState, const std::string& name) {
  const bool signalled = initialState == 1;
  if (name.empty()) {
    state = std::make_shared<State>(manualReset, signalled);
    return;
  }
  // Names follow the system's rule: valid UTF-8 only (1113 otherwise).
  MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  state = NameTable::Instance().Open(name, manualReset, signalled);
}

Event::~Event() = default;

bool Event::Signal() {
  std::lock_guard<std::mutex> guard(state->mutex);
  if (state->manualReset) {
    state->signalled = true;
    state->ReleaseAll();
  } else if (!state->ReleaseOne()) {
    state->signalled = true;
  }
  return true;
}

bool Event::SignalAll() {
  std::lock_guard<std::mutex> guard(state->mutex);
  if (state->manualReset) {
    state->ReleaseAll();
  } else {
    state->ReleaseOne();
  }
  state->signalled = false;
  return true;
}

bool Event::Reset() {
  std::lock_guard<std::mutex> guard(state->mutex);
  state->signalled = false;
  return true;
}

bool Event::Wait(const TimeSpec& timeSpec) {
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->signalled) {
    if (!state->manualReset) state->signalled = false;
    return true;
  }
  const auto deadline = WaitDeadline(timeSpec);
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return false;
  Waiter waiter;
  state->waiters.push_back(&waiter);
  if (deadline) {
    waiter.released.wait_until(lock, *deadline, [&] { return waiter.isReleased; });
  } else {
    waiter.released.wait(lock, [&] { return waiter.isReleased; });
  }
  if (!waiter.isReleased) state->waiters.erase(&waiter);
  return waiter.isReleased;
}

}  // namespace util
}  // namespace ostrel
