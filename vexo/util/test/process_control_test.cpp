// Shutdown, activation and lockdown signalled between processes of one application name.

#include "vexo/util/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "FileTestUtil.h"
#include "util_log.h"

namespace vexo::util {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::TempFolder;
using namespace std::chrono_literals;

// Another process of the application, forked at construction while this one has no thread of its
// own yet (a thread holding the logger's lock at the fork would leave it held in the child for
// ever); it does its work when run() lets it.
class forked_child {
 public:
  explicit forked_child(const std::function<int()>& work) {
    if (pipe(go_) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      char byte;
      close(go_[1]);
      _exit(read(go_[0], &byte, 1) == 1 ? work() : 2);
    }
    close(go_[0]);
  }
  // Releases an unrun child, which then ends without working.
  ~forked_child() { wait(); }
  forked_child(const forked_child&) = delete;
  forked_child& operator=(const forked_child&) = delete;

  // Lets the child work; its exit code, -1 when it did not exit normally.
  int run() {
    if (pid_ <= 0 || write(go_[1], "g", 1) != 1) return -1;
    return wait();
  }

 private:
  int wait() {
    if (go_[1] >= 0) close(go_[1]);
    go_[1] = -1;
    int status = 0;
    const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Counts the calls of the two functions and lets a test wait for them.
struct calls {
  std::mutex mutex;
  std::condition_variable changed;
  int shutdowns = 0;
  int activations = 0;

  std::function<void()> on_shutdown() {
    return [this] { bump(shutdowns); };
  }
  std::function<void()> on_activate() {
    return [this] { bump(activations); };
  }
  void bump(int& counter) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  }
  // True when the counter reached `value` in time.
  bool wait_for(const int& counter, int value) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return counter >= value; });
  }
  int get(const int& counter) {
    const std::lock_guard<std::mutex> lock(mutex);
    return counter;
  }
};

// The word under the machine root that every set of an event bumps and every waiter sleeps on:
// a test sees through it that an event it cannot reach (the control thread's private stop) was
// set.
class event_sets {
 public:
  explicit event_sets(const TempFolder& root) {
    const int fd = open((root / "named_events/wake").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* page = mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) return;
    page_ = page;
    word_ = static_cast<const std::atomic<std::uint32_t>*>(page);
  }
  ~event_sets() {
    if (page_ != nullptr) munmap(page_, sizeof(std::uint32_t));
  }
  event_sets(const event_sets&) = delete;
  event_sets& operator=(const event_sets&) = delete;

  std::uint32_t now() const { return word_ != nullptr ? word_->load() : 0; }
  // True when an event was set after `now()` returned `seen`, within the time.
  bool wait_past(std::uint32_t seen) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (word_ != nullptr && word_->load() == seen) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return word_ != nullptr;
  }

 private:
  void* page_ = nullptr;
  const std::atomic<std::uint32_t>* word_ = nullptr;
};

TEST(ProcessControl, TheFirstObjectOfANameIsTheFirstInstanceAndLogsWhatItFound) {
  TempFolder root;
  test::util_log log;
  auto first = process_control::create("nimbra");
  EXPECT_TRUE(first->is_first_instance());
  EXPECT_FALSE(first->is_under_lockdown());
  auto second = process_control::create("nimbra");
  EXPECT_FALSE(second->is_first_instance());
  auto other = process_control::create("other");
  EXPECT_TRUE(other->is_first_instance());
  // Initialising again closes the handles first.
  EXPECT_TRUE(first->initialize());
  EXPECT_EQ(log.messages(LoggerMgr::Info),
            (std::vector<std::string>{
                "The lockdown event is not signaled.\n",
                "The lockdown was never created. We're the first rodeo in town.\n",
                "The lockdown event is not signaled.\n",
                "The lockdown event already exists. We're not the first rodeo.\n",
                "The lockdown event is not signaled.\n",
                "The lockdown was never created. We're the first rodeo in town.\n",
                "Closing handle to global lockdown event...\n",
                "The lockdown event is not signaled.\n",
                "Closing handle to local single instance event...\n",
                "The lockdown event already exists. We're not the first rodeo.\n",
                "Closing handle to local shutdown event...\n",
            }));
}

TEST(ProcessControl, AShutdownSignalledByAnotherProcessEndsTheListenerOnce) {
  TempFolder root;
  forked_child uninstaller([] {
    auto other = process_control::create("nimbra");
    other->signal_shutdown();
    return other->is_first_instance() ? 1 : 0;
  });
  calls seen;
  auto listener = process_control::create("nimbra");
  listener->start(seen.on_shutdown(), seen.on_activate());
  EXPECT_EQ(uninstaller.run(), 0);
  EXPECT_TRUE(seen.wait_for(seen.shutdowns, 1));
  // The thread has ended: later signals reach nobody.
  listener->signal_shutdown();
  listener->signal_activate();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.get(seen.shutdowns), 1);
  EXPECT_EQ(seen.get(seen.activations), 0);
}

TEST(ProcessControl, ActivationsWhileBusyCollapseIntoOneMore) {
  TempFolder root;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  calls seen;
  auto listener = process_control::create("nimbra");
  listener->start(seen.on_shutdown(), [&] {
    seen.bump(seen.activations);
    const std::lock_guard<std::mutex> wait_for_the_test(gate);
  });
  auto sender = process_control::create("nimbra");
  sender->signal_activate();
  ASSERT_TRUE(seen.wait_for(seen.activations, 1));
  sender->signal_activate();
  sender->signal_activate();
  held.unlock();
  ASSERT_TRUE(seen.wait_for(seen.activations, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.get(seen.activations), 2);
  EXPECT_EQ(seen.get(seen.shutdowns), 0);
}

TEST(ProcessControl, LockdownReachesRunningListenersAndLaterInstances) {
  TempFolder root;
  forked_child third([] { return process_control::create("third")->is_under_lockdown() ? 0 : 1; });
  calls seen;
  auto listener = process_control::create("nimbra");
  listener->start(seen.on_shutdown(), seen.on_activate());
  auto other_app = process_control::create("another app");
  other_app->signal_lockdown();
  EXPECT_TRUE(seen.wait_for(seen.shutdowns, 1));
  EXPECT_TRUE(listener->is_under_lockdown());
  EXPECT_EQ(third.run(), 0);
}

TEST(ProcessControl, DestructionEndsTheThreadAndTheStopWinsOverAPendingShutdown) {
  TempFolder root;
  calls seen;
  {
    auto listener = process_control::create("nimbra");
    listener->start(seen.on_shutdown(), seen.on_activate());
  }
  EXPECT_EQ(seen.get(seen.shutdowns), 0);

  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  auto listener = process_control::create("nimbra");
  listener->start(seen.on_shutdown(), [&] {
    seen.bump(seen.activations);
    const std::lock_guard<std::mutex> wait_for_the_test(gate);
  });
  listener->signal_activate();
  ASSERT_TRUE(seen.wait_for(seen.activations, 1));
  // While the thread is busy, a shutdown is signalled and the owner goes: both are pending
  // when the thread waits again. The owner's thread may be slow to run: the gate opens once
  // its stop was set (the only set after the shutdown's).
  listener->signal_shutdown();
  const event_sets sets(root);
  const std::uint32_t before_the_stop = sets.now();
  std::thread owner([&] { listener.reset(); });
  EXPECT_TRUE(sets.wait_past(before_the_stop));
  held.unlock();
  owner.join();
  EXPECT_EQ(seen.get(seen.shutdowns), 0);
}

TEST(ProcessControl, AnObjectWhoseEventsDidNotOpenStillEndsWhenDestroyed) {
  TempFolder root;
  // A file where the events' folder should be: nothing opens.
  ostrel::util::test::WriteBytes(root / "named_events", "");
  test::util_log log;
  calls seen;
  {
    auto broken = process_control::create("nimbra");
    EXPECT_FALSE(broken->initialize());
    broken->signal_shutdown();
    broken->start(seen.on_shutdown(), seen.on_activate());
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(seen.get(seen.shutdowns), 0);
  const auto errors = log.messages(LoggerMgr::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "Failed to create lockdown event...\n");
  EXPECT_EQ(errors.back(), "Control function: WaitForMulti(): Unhandled return value: 0xffffffff\n");
}

}  // namespace
}  // namespace vexo::util
