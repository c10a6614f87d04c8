#pragma once
// Event: a signal that threads wait for with a time limit. A manual-reset event stays signalled
// for every waiter until Reset; an auto-reset event releases one waiter per Signal. Events with
// the same non-empty name share one state within the process (the first creator's kind and
// initial state hold). Any thread may signal, reset and wait. An unnamed event is one word inside
// the object: making, signalling and resetting it allocate nothing and, with nobody waiting,
// take no lock.

#include <atomic>
#include <memory>
#include <string>

#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class Event {
 public:
  // initialState 1 starts signalled, any other value not. A non-empty name must be valid UTF-8
  // (else 1113).
  explicit Event(bool manualReset, i32 initialState = 0);
  Event(bool manualReset, i32 initialState, const std::string& name);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event. Returns true (the success flag of the system call it stands for).
  bool Signal();
  // Pulses the event: releases the threads waiting now (one for an auto-reset event) and leaves
  // it not signalled.
  bool SignalAll();
  // Leaves the event not signalled.
  bool Reset();

  // True when the event was signalled, false when the time ran out. Zero tests without blocking;
  // Infinite waits without limit. The limit runs on the monotonic clock.
  bool Wait(const TimeSpec& timeSpec = TimeSpec::Infinite);

 private:
  // The word holding the event's state: the object's own, or the one its name shares.
  std::atomic<ui32>& Word() { return named ? *named : word; }

  std::atomic<ui32> word;
  std::shared_ptr<std::atomic<ui32>> named;
};

}  // namespace util
}  // namespace ostrel
