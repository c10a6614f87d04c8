/*
 * A state machine in which a state owns its sub states and runs them, while each sub state holds
 * its outgoing transitions. start enters the initial state, step takes at most one transition, and
 * run repeats step until the final state is current or no state is. post_trigger queues names
 * under a lock of their own for step to consume one at a time, whereas trigger acts at once. The
 * machine's mutex is recursive because restart holds it while calling stop and start.
 */
#include "vexo/util/state.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "log.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::util {

namespace {

constexpr const char* no_state_name = "<no state; nullptr>";

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The end of a window of ms milliseconds opened at now; a window too wide for the clock never ends.
std::int64_t window_end(std::int64_t now, std::int64_t ms) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Dividing keeps the test itself from overflowing. With now = 5000000 and ms = 3 the end is
  // 8000000.
  if (ms > (max - now) / 1000000) return max;
  return now + ms * 1000000;
}

}  // namespace

state::state() : state("state_machine", nullptr, nullptr) {}

state::state(std::string name, action on_enter, action on_exit)
    : name_(std::move(name)), on_enter_(std::move(on_enter)), on_exit_(std::move(on_exit)) {}

state::~state() = default;

// The returned pointer is borrowed: this state owns the new one. The container holds unique_ptrs,
// so later additions do not change its address.
state* state::add_state(std::string name, action on_enter, action on_exit) {
  sub_states_.push_back(std::make_unique<state>(std::move(name), std::move(on_enter), std::move(on_exit)));
  return sub_states_.back().get();
}

// Compares addresses among the direct children only, not deeper descendants.
bool state::has_state(const state* sub_state) const {
  return std::any_of(sub_states_.begin(), sub_states_.end(),
                     [sub_state](const std::unique_ptr<state>& owned) { return owned.get() == sub_state; });
}

// Order matters: transitions are tried in the order they were added, so an "always" transition
// hides those added after it during step. The source must not be null, and it owns the transition
// but only borrows the target.
void state::_add(state* source, std::unique_ptr<transition> added) {
  source->transitions_.push_back(std::move(added));
}

void state::add_transition(state* source, state* target) {
  auto added = std::make_unique<transition>();
  added->kind = transition::always;
  added->target = target;
  _add(source, std::move(added));
}

void state::add_transition(state* source, state* target, std::string trigger_name) {
  auto added = std::make_unique<transition>();
  added->kind = transition::trigger;
  added->target = target;
  added->trigger_name = std::move(trigger_name);
  _add(source, std::move(added));
}

// Only the length is stored here; the deadline is set each time the source state is entered.
void state::add_transition(state* source, state* target, std::int64_t milliseconds) {
  auto added = std::make_unique<transition>();
  added->kind = transition::time_window;
  added->target = target;
  added->milliseconds = milliseconds;
  _add(source, std::move(added));
}

void state::add_transition(state* source, state* target, predicate condition) {
  auto added = std::make_unique<transition>();
  added->kind = transition::predicate;
  added->target = target;
  added->predicate_function = std::move(condition);
  _add(source, std::move(added));
}

void state::set_initial_state(state* initial) { initial_state_ = initial; }
void state::set_final_state(state* final_state) { final_state_ = final_state; }
void state::set_on_enter(action on_enter) { on_enter_ = std::move(on_enter); }
void state::set_on_exit(action on_exit) { on_exit_ = std::move(on_exit); }

// The clock is read after the enter action, so time spent in that action does not shorten the
// windows. Sub states of the entered state are not started.
void state::_enter() {
  if (on_enter_) on_enter_();
  const std::int64_t now = steady_now_ns();
  for (const std::unique_ptr<transition>& t : transitions_) {
    if (t->kind == transition::time_window) t->deadline = window_end(now, t->milliseconds);
  }
}

void state::_switch_to(state* target) {
  // Switching to the current state does nothing: no exit or enter action runs and its time windows
  // are not renewed.
  if (target == nullptr || target == current_state_) return;
  if (current_state_ != nullptr && current_state_->on_exit_) current_state_->on_exit_();
  // Set before _enter, so an enter action that asks for the current state sees the new one.
  current_state_ = target;
  target->_enter();
}

void state::start() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (initial_state_ == nullptr) {
    VEXO_UTIL_LOG_ERROR("can not start a state machine without initial state!\n");
    return;
  }
  current_state_ = initial_state_;
  // The machine's own enter action runs before that of its initial state; stop runs the exit
  // actions the other way round.
  _enter();
  initial_state_->_enter();
}

void state::stop() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (current_state_ != nullptr && current_state_->on_exit_) current_state_->on_exit_();
  if (on_exit_) on_exit_();
  current_state_ = nullptr;
}

void state::restart() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  stop();
  start();
}

// Bypasses the queue. True means that a transition matched, even if its target was already
// current; an empty name matches nothing.
bool state::trigger(const std::string& trigger_name) {
  if (current_state_ == nullptr) return false;
  for (const std::unique_ptr<transition>& t : current_state_->transitions_) {
    if (t->kind == transition::trigger && !trigger_name.empty() && t->trigger_name == trigger_name) {
      _switch_to(t->target);
      return true;
    }
  }
  return false;
}

void state::post_trigger(std::string trigger_name) {
  // The machine's mutex is not taken, so posting does not wait for a step that is busy in a long
  // action.
  writer_lock_guard guard(trigger_lock_);
  trigger_queue_.push_back(std::move(trigger_name));
}

state::transition* state::_find_next_transition(const std::string* queued_trigger) {
  const std::int64_t now = steady_now_ns();
  for (const std::unique_ptr<transition>& t : current_state_->transitions_) {
    switch (t->kind) {
      case transition::always:
        return t.get();
      case transition::trigger:
        if (queued_trigger != nullptr && !queued_trigger->empty() && *queued_trigger == t->trigger_name)
          return t.get();
        break;
      case transition::time_window:
        // Taken while the window is still open; once the deadline has passed this transition is
        // skipped and later ones get their turn.
        if (now <= t->deadline) return t.get();
        break;
      case transition::predicate:
        if (t->predicate_function && t->predicate_function()) return t.get();
        break;
    }
  }
  // Reached only when no transition was chosen, so a trigger spent while another kind of
  // transition fired is not logged.
  if (queued_trigger != nullptr) {
    VEXO_UTIL_LOG_DEBUG("ate current trigger '%s', since there was no associated transition in state '%s'.\n",
                        queued_trigger->c_str(), current_state_->name_.c_str());
  }
  return nullptr;
}

bool state::step() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (current_state_ == nullptr) return false;
  std::string queued;
  bool has_queued = false;
  {
    // The inner scope releases the queue before predicates and actions run, so they can post
    // triggers themselves. The trigger is removed here and is spent whether or not it matches.
    writer_lock_guard trigger_guard(trigger_lock_);
    if (!trigger_queue_.empty()) {
      queued = std::move(trigger_queue_.front());
      trigger_queue_.pop_front();
      has_queued = true;
    }
  }
  if (transition* taken = _find_next_transition(has_queued ? &queued : nullptr)) _switch_to(taken->target);
  // False once the final state is current, which tells a caller's loop to end.
  return current_state_ != final_state_;
}

void state::run() {
  for (;;) {
    {
      // Released before step takes it again, which gives other threads a chance to call stop
      // between steps.
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      if (current_state_ == nullptr || current_state_ == final_state_) return;
    }
    step();
  }
}

state* state::current_state() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return current_state_;
}

std::string state::current_state_name() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return current_state_ != nullptr ? current_state_->name_ : no_state_name;
}

std::string state::name() const { return name_; }

std::string state::to_string() {
  return "(N:" + name_ + " cur:" + current_state_name() + ")";
}

}  // namespace vexo::util
