#pragma once
// A small state machine whose machine is itself a state: it owns its sub-states and every
// transition, has an initial state that start enters and a final state at which run stops.
// Transitions leave the current sub-state on a named trigger, unconditionally, within a time
// window after the state was entered, or when a predicate holds. trigger applies a trigger at
// once; post_trigger queues one for step and run.
// Threading: start, restart, stop, step, run and the current-state queries take the machine's
// recursive mutex, so callbacks may call back on the same thread; post_trigger may be called from
// any thread. trigger takes no lock: callers that trigger one machine from several threads
// serialise those calls. Build the machine (states, transitions, callbacks) before it runs.
// Exceptions of callbacks and predicates pass to the caller.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexo/util/rw_lock.h"

namespace vexo::util {

class state {
 public:
  using action = std::function<void()>;      // many times
  using predicate = std::function<bool()>;  // many times

  struct transition {
    enum kind_type : std::int32_t { always = 0, trigger = 1, time_window = 2, predicate = 3 };

    kind_type kind = always;
    state* target = nullptr;
    std::string trigger_name;                   // kind trigger
    std::int64_t milliseconds = 0;              // kind time_window: the window's width
    std::int64_t deadline = 0;                  // steady-clock nanoseconds, set on each entry
    std::function<bool()> predicate_function;  // kind predicate
  };

  // Named "state_machine", without callbacks.
  state();
  state(std::string name, action on_enter, action on_exit);
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state();

  // A new sub-state owned by this machine.
  state* add_state(std::string name, action on_enter = nullptr, action on_exit = nullptr);
  bool has_state(const state* sub_state) const;

  void add_transition(state* source, state* target);
  void add_transition(state* source, state* target, std::string trigger_name);
  void add_transition(state* source, state* target, std::int64_t milliseconds);
  void add_transition(state* source, state* target, predicate condition);

  void set_initial_state(state* initial);
  void set_final_state(state* final_state);
  void set_on_enter(action on_enter);
  void set_on_exit(action on_exit);

  // Enters the machine, then the initial state; without one logs an Error and changes nothing.
  void start();
  // Leaves the current state, then the machine.
  void stop();
  void restart();

  // Takes the first trigger transition of the current state with that name; false when there
  // is none (or no current state).
  bool trigger(const std::string& trigger_name);
  void post_trigger(std::string trigger_name);
  // One evaluation of the current state's transitions with the oldest queued trigger; true while
  // the current state is not the final state.
  bool step();
  // Steps until the final state (or no state) is current.
  void run();

  state* current_state();
  // "<no state; nullptr>" without a current state.
  std::string current_state_name();
  std::string name() const;
  // "(N:<name> cur:<current state's name>)".
  std::string to_string();

 private:
  // Runs the callback and arms the time windows of the state being entered.
  void _enter();
  // Leaves the current state for target (nothing for null or the current state itself).
  void _switch_to(state* target);
  // The first transition of the current state that qualifies, or null.
  transition* _find_next_transition(const std::string* queued_trigger);
  void _add(state* source, std::unique_ptr<transition> added);

  const std::string name_;
  action on_enter_;
  action on_exit_;
  state* initial_state_ = nullptr;
  state* final_state_ = nullptr;
  std::recursive_mutex mutex_;
  state* current_state_ = nullptr;
  std::vector<std::unique_ptr<state>> sub_states_;
  rw_lock trigger_lock_;
  std::deque<std::string> trigger_queue_;
  std::vector<std::unique_ptr<transition>> transitions_;
};

}  // namespace vexo::util
