#pragma once
// A service of its own process under the service control dispatcher: registers its control
// handler, reports each state with the process's check points, and turns every control into one
// of the virtual operations, whose exceptions decide the status reported. run blocks the calling
// thread, which handles the controls (stop, shutdown, pause, continue, session changes); the
// start runs on the dispatcher's service thread. The dispatcher hands over no stop or shutdown
// before the start has reported its outcome, so start and stop never overlap; the status record
// has a lock of its own all the same.

#include <cstdint>
#include <mutex>
#include <string>

#include "winsys/service_dispatcher.h"

namespace vexo::windows {

class service_base {
 public:
  // name: kept as given, so the caller keeps it alive as long as the frame (null: empty).
  service_base(const char16_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue);
  virtual ~service_base();
  service_base(const service_base&) = delete;
  service_base& operator=(const service_base&) = delete;

  // Makes this frame the process's and runs the dispatcher until the service has stopped:
  // ERROR_SUCCESS, or the dispatcher's code when it could not run.
  std::uint32_t run();

  // True once a start has failed (reported stopped instead of running).
  bool start_failed() const;
  // The status as last set (also before anything was reported).
  winsys::service_status_report status() const;

 protected:
  virtual void on_start(std::uint32_t argc, char16_t** argv);
  virtual void on_stop();
  virtual void on_pause();
  virtual void on_continue();
  virtual void on_shutdown();
  virtual void on_session_change(std::uint32_t event_type, void* event_data);

 private:
  static void service_main(std::uint32_t argc, char16_t** argv);
  static std::uint32_t service_ctrl_handler_ex(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                               void* context);

  void start(std::uint32_t argc, char16_t** argv);
  void stop();
  void pause();
  void resume();
  void shutdown();
  // Reports pending, runs the operation and reports done; reports fallback when it throws.
  void transition(std::uint32_t pending, void (service_base::*operation)(), std::uint32_t done,
                  std::uint32_t fallback);
  // Reports the state (check point by the process's counter, wait hint 0).
  void report(std::uint32_t state, std::uint32_t exit_code = 0);

  std::u16string name_;
  mutable std::mutex mutex_;  // guards status_ and start_failed_
  winsys::service_status_report status_;
  bool start_failed_ = false;
  winsys::service_status_handle handle_ = nullptr;
};

}  // namespace vexo::windows
