#include "ostrel/util/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/WaitDeadline.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

constexpr i64 maxI64 = std::numeric_limits<i64>::max();

// Threads that each wait once on an event with no limit and count their release.
class Waiters {
 public:
  Waiters(Event& event, int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, &event] {
        const bool signalled = event.Wait(TimeSpec::Infinite);
        std::lock_guard<std::mutex> guard(mutex);
        if (signalled) ++released;
        changed.notify_all();
      });
    }
  }
  ~Waiters() { Join(); }

  void Join() {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  int Released() {
    std::lock_guard<std::mutex> guard(mutex);
    return released;
  }

  // Blocks until at least count threads were released.
  void AwaitReleased(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return released >= count; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;
  std::vector<std::thread> threads;
};

TEST(Event, ManualResetStaysSignalledForEveryWaiterUntilReset) {
  Event event(true, 1);
  EXPECT_TRUE(event.Wait(TimeSpec::Zero));
  EXPECT_TRUE(event.Wait(TimeSpec::Zero));
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));

  Waiters waiters(event, 4);
  EXPECT_TRUE(event.Signal());
  waiters.Join();
  EXPECT_EQ(waiters.Released(), 4);
  EXPECT_TRUE(event.Wait(TimeSpec::Zero));
}

TEST(Event, AutoResetReleasesOneWaiterPerSignal) {
  Event event(false, 0);
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));
  // With nobody waiting the signal is kept for exactly one later wait.
  event.Signal();
  EXPECT_TRUE(event.Wait(TimeSpec::Zero));
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));

  Event initiallySet(false, 1);
  EXPECT_TRUE(initiallySet.Wait(TimeSpec::Zero));
  EXPECT_FALSE(initiallySet.Wait(TimeSpec::Zero));

  // Each signal releases a waiter or is kept for the next one to arrive: never two at once.
  constexpr int count = 5;
  Waiters waiters(event, count);
  for (int i = 1; i <= count; ++i) {
    event.Signal();
    waiters.AwaitReleased(i);
    EXPECT_EQ(waiters.Released(), i);
  }
  waiters.Join();
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));
}

TEST(Event, PulseReleasesWaitersAndLeavesTheEventNotSignalled) {
  for (const bool manualReset : {true, false}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    Event event(manualReset, 1);
    EXPECT_TRUE(event.SignalAll());
    EXPECT_FALSE(event.Wait(TimeSpec::Zero));

    // A pulse reaches only the threads already waiting, so pulse until all are through.
    constexpr int count = 3;
    Waiters waiters(event, count);
    int pulses = 0;
    while (waiters.Released() < count) {
      event.SignalAll();
      ++pulses;
      // An auto-reset pulse releases at most one waiter.
      if (!manualReset) {
        EXPECT_LE(waiters.Released(), pulses);
      }
      std::this_thread::yield();
    }
    waiters.Join();
    EXPECT_FALSE(event.Wait(TimeSpec::Zero));
  }
}

TEST(Event, TimedWaitsRunOutOnTheMonotonicClock) {
  Event event(true, 0);
  const TimeSpec start = GetMonotonicTime();
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));
  EXPECT_FALSE(event.Wait(TimeSpec::FromMilliseconds(30)));
  EXPECT_GE((GetMonotonicTime() - start).ToMilliseconds(), 30);
  // Below a millisecond is no wait at all, as for the system's millisecond waits.
  EXPECT_FALSE(event.Wait(TimeSpec(0, 999999)));

  // A signal ends a long wait early, also one whose span lies beyond every clock.
  for (const TimeSpec& span :
       {TimeSpec::FromMilliseconds(4294967296 + 5), TimeSpec(maxI64, 0)}) {
    event.Reset();
    std::atomic<bool> result{false};
    std::thread waiter([&] { result = event.Wait(span); });
    event.Signal();
    waiter.join();
    EXPECT_TRUE(result) << span.seconds;
  }
}

TEST(Event, LongWaitsGetADeadlineAsFarAheadAsAskedOrNone) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // 2^32 + 5 ms: a 32-bit count would wrap it to 5 ms.
  const milliseconds span(4294967296 + 5);
  const steady_clock::time_point before = steady_clock::now();
  const auto deadline = WaitDeadline(TimeSpec::FromMilliseconds(span.count()));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - before, span);
  EXPECT_LE(*deadline - steady_clock::now(), span);

  // Below a millisecond counts as nothing; no limit for Infinite, nor for spans the clock cannot
  // reach (rather than a deadline wrapped into the past).
  const auto subMillisecond = WaitDeadline(TimeSpec(0, 999999));
  ASSERT_TRUE(subMillisecond.has_value());
  EXPECT_LE(*subMillisecond, steady_clock::now());
  EXPECT_FALSE(WaitDeadline(TimeSpec::Infinite).has_value());
  EXPECT_FALSE(WaitDeadline(TimeSpec(maxI64, 0)).has_value());
  EXPECT_FALSE(WaitDeadline(TimeSpec::FromHours(24 * 365 * 1000)).has_value());
}

TEST(Event, NamedEventsShareStateWithinTheProcess) {
  {
    Event first(true, 0, "ostrel-test-event");
    // The kind and initial state of a later opener are ignored, as the system does.
    Event second(false, 1, "ostrel-test-event");
    Event other(true, 0, "ostrel-test-other");
    EXPECT_FALSE(second.Wait(TimeSpec::Zero));
    first.Signal();
    EXPECT_TRUE(second.Wait(TimeSpec::Zero));
    EXPECT_TRUE(second.Wait(TimeSpec::Zero));  // still manual reset
    EXPECT_FALSE(other.Wait(TimeSpec::Zero));
    second.Reset();
    EXPECT_FALSE(first.Wait(TimeSpec::Zero));
  }
  // Once every holder is gone the name starts afresh.
  Event fresh(false, 1, "ostrel-test-event");
  EXPECT_TRUE(fresh.Wait(TimeSpec::Zero));
  EXPECT_FALSE(fresh.Wait(TimeSpec::Zero));

  try {
    Event invalid(true, 0, "bad\xff");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.errorCode, 1113);
  }
}

TEST(Event, ConcurrentOpenersAndSignallersOfOneName) {
  // Many threads open, signal, wait on and drop the same name at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int round = 0; round < 200; ++round) {
        Event event(true, 0, "ostrel-test-shared");
        event.Signal();
        EXPECT_TRUE(event.Wait(TimeSpec::Infinite));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Threads waiting on different events share the process's waiting places: a signal must
// release the waiter of its own event and no other. Forty events are more than enough for
// several of them to share a place.
TEST(Event, ASignalReleasesOnlyTheWaitersOfItsOwnEvent) {
  constexpr int count = 40;
  std::vector<std::unique_ptr<Event>> events;
  for (int i = 0; i < count; ++i) events.push_back(std::make_unique<Event>(i % 2 == 0, 0));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> released;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(events[i]->Wait(TimeSpec::Infinite));
      std::lock_guard<std::mutex> guard(mutex);
      released.push_back(i);
      changed.notify_all();
    });
  }
  std::vector<int> expected;
  for (int i = count - 1; i >= 0; --i) {
    events[i]->Signal();
    expected.push_back(i);
    std::unique_lock<std::mutex> lock(mutex);
    // Ten seconds stand for "never": a waiter not released fails instead of hanging.
    const bool seen = changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return released.size() >= expected.size(); });
    EXPECT_TRUE(seen);
    EXPECT_EQ(released, expected);
    if (!seen || released != expected) break;
  }
  for (const auto& event : events) event->Signal();  // lets every thread end, even on failure
  for (std::thread& thread : threads) thread.join();
}

// A waiter may free the event as soon as its wait returns: by then the signal that released it
// must be done with the event (the address sanitizer sees any later touch).
TEST(Event, AWaiterMayFreeTheEventAsSoonAsItIsReleased) {
  for (int i = 0; i < 300; ++i) {
    auto* event = new Event(i % 2 == 0, 0);
    std::thread signaller([event] {
      std::this_thread::yield();
      event->Signal();
    });
    EXPECT_TRUE(event->Wait(TimeSpec::Infinite));
    delete event;
    signaller.join();
  }
}

// Waiters that keep running out of time race the signals of an auto-reset event: each signal
// must be taken by exactly one of them, never lost and never taken twice.
TEST(Event, EverySignalIsTakenOnceWhileWaitersComeAndGo) {
  constexpr int signals = 2000;
  Event event(false, 0);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      while (!stop.load()) {
        if (event.Wait(TimeSpec(0, (i % 3) * 1000000))) ++taken;
      }
    });
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 1; i <= signals && std::chrono::steady_clock::now() < giveUp; ++i) {
    event.Signal();
    // The next signal only once this one was taken: an auto-reset event holds one at a time.
    while (taken.load() < i && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    if (taken.load() != i) break;
  }
  stop = true;
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(taken.load(), signals);
  EXPECT_FALSE(event.Wait(TimeSpec::Zero));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
