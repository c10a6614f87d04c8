#pragma once
// Processes of one application name ask each other, through named events, to shut down or to
// come to the front, and put every instance of the hub under lockdown. A listening process
// starts a control thread that waits on the events and calls its shutdown or activation
// function. Only the owner of the machine root (and root) signals the machine-wide shutdown and
// lockdown events; other users' processes may wait on them.
//
// Threading: the owner's thread constructs, starts and destroys the object; on_shutdown and
// on_activate run on the control thread (and must not destroy the object); the destructor wakes
// the control thread and joins it. The signal_ functions may be called from any thread.

#include <functional>
#include <memory>
#include <string>

namespace vexo::util {

class process_control {
 public:
  class impl;

  explicit process_control(const std::string& name);
  virtual ~process_control();
  process_control(const process_control&) = delete;
  process_control& operator=(const process_control&) = delete;

  // Constructs and initialises (its result is not checked).
  static std::unique_ptr<process_control> create(const std::string& name);

  // Opens or creates the lockdown, activation and shutdown events; true when all three are open.
  bool initialize();

  // Stores the functions and starts the control thread, once.
  void start(std::function<void()> on_shutdown, std::function<void()> on_activate);

  // False when the activation event existed before this object's initialize.
  bool is_first_instance() const;
  // True when the lockdown event was signalled at initialize or the control thread saw it.
  bool is_under_lockdown() const;

  // No effect on an event that is not open (or that this process may not signal).
  void signal_activate();
  void signal_lockdown();
  void signal_shutdown();

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace vexo::util
