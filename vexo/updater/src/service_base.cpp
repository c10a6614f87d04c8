/*
 * Connects a service object to the service control manager. run() publishes the object and hands
 * service_main to the dispatcher; service_main registers the control handler and runs on_start,
 * after which controls arrive in service_ctrl_handler_ex and become calls to the on_* hooks.
 * States go out through report(), which updates the kept status under mutex_ and then sends a copy
 * of it.
 */
#include "vexo/updater/service_base.h"

#include <atomic>

#include "ostrel/util/LoggerMgr.h"
#include "winsys/errors.h"

namespace vexo::windows {
namespace {

constexpr char channel[] = "service_windows";

// The object run() was last called on. The dispatcher's entry point has no context parameter, so
// service_main finds its object here.
std::atomic<service_base*> instance{nullptr};
// One counter for the process, never reset.
std::atomic<std::uint32_t> check_point_counter{1};

// A control is the service manager's ordinary request, not a fault: Info, beside the start-up.
void log_control(const char* text) { OSTREL_UTIL_LOG_INFO(channel, "%s", text); }

}  // namespace

service_base::service_base(const char16_t* name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : name_(name != nullptr ? name : u"") {
  status_.service_type = winsys::SERVICE_WIN32_OWN_PROCESS;
  status_.current_state = winsys::SERVICE_START_PENDING;
  // The mask tells the manager which controls to send. Session change (0x80) is in it whatever the
  // arguments; with stop (0x01) and shutdown (0x04) it becomes 0x85.
  status_.controls_accepted = winsys::SERVICE_ACCEPT_SESSIONCHANGE;
  if (can_stop) status_.controls_accepted |= winsys::SERVICE_ACCEPT_STOP;
  if (can_shutdown) status_.controls_accepted |= winsys::SERVICE_ACCEPT_SHUTDOWN;
  if (can_pause_continue) status_.controls_accepted |= winsys::SERVICE_ACCEPT_PAUSE_CONTINUE;
}

service_base::~service_base() {
  // compare_exchange_strong needs an lvalue for the expected value. It clears the pointer only if
  // it still names this object, so destroying an older service leaves a newer one published.
  service_base* self = this;
  instance.compare_exchange_strong(self, nullptr);
}

std::uint32_t service_base::run() {
  instance.store(this);
  // The null entry ends the table. The first entry points into name_, so the object has to live
  // until the dispatcher returns.
  const winsys::service_table_entry table[] = {{name_.c_str(), service_main}, {nullptr, nullptr}};
  return winsys::start_service_ctrl_dispatcher(table);
}

bool service_base::start_failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return start_failed_;
}

winsys::service_status_report service_base::status() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void service_base::on_start(std::uint32_t, char16_t**) {}
void service_base::on_stop() {}
void service_base::on_pause() {}
void service_base::on_continue() {}
void service_base::on_shutdown() {}
void service_base::on_session_change(std::uint32_t, void*) {}

void service_base::service_main(std::uint32_t argc, char16_t** argv) {
  service_base* self = instance.load();
  if (self == nullptr) return;
  winsys::service_status_handle handle = nullptr;
  const std::uint32_t error =
      winsys::register_service_ctrl_handler_ex(self->name_.c_str(), service_ctrl_handler_ex, self, handle);
  if (error != winsys::ERROR_SUCCESS) {
    OSTREL_UTIL_LOG_ERROR(channel, "RegisterServiceCtrlHandlerEx failed (error=%d)\n", static_cast<int>(error));
    return;
  }
  {
    // Stored before start(), whose first report already needs the handle.
    const std::lock_guard<std::mutex> lock(self->mutex_);
    self->handle_ = handle;
  }
  self->start(argc, argv);
}

std::uint32_t service_base::service_ctrl_handler_ex(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                                    void* context) {
  auto* self = static_cast<service_base*>(context);
  switch (control) {
    case winsys::SERVICE_CONTROL_STOP:
      log_control("SERVICE_CONTROL_STOP\n");
      self->stop();
      break;
    case winsys::SERVICE_CONTROL_PAUSE:
      log_control("SERVICE_CONTROL_PAUSE\n");
      self->pause();
      break;
    case winsys::SERVICE_CONTROL_CONTINUE:
      log_control("SERVICE_CONTROL_CONTINUE\n");
      self->resume();
      break;
    case winsys::SERVICE_CONTROL_SHUTDOWN:
      log_control("SERVICE_CONTROL_SHUTDOWN\n");
      self->shutdown();
      break;
    case winsys::SERVICE_CONTROL_SESSIONCHANGE:
      self->on_session_change(event_type, event_data);
      break;
    case winsys::SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      return winsys::ERROR_CALL_NOT_IMPLEMENTED;
  }
  return winsys::ERROR_SUCCESS;
}

void service_base::start(std::uint32_t argc, char16_t** argv) {
  report(winsys::SERVICE_START_PENDING);
  std::uint32_t failure = 0;
  try {
    on_start(argc, argv);
    report(winsys::SERVICE_RUNNING);
    return;
  } catch (const std::uint32_t code) {
    // Only an exception of exactly this type carries an exit code: throwing std::uint32_t{1067}
    // reports STOPPED with 1067, while a thrown int or std::exception reaches the next handler and
    // reports 0.
    failure = code;
  } catch (...) {
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    start_failed_ = true;
  }
  report(winsys::SERVICE_STOPPED, failure);
}

void service_base::stop() {
  // The current state is read as an argument, before transition() reports STOP_PENDING, so a stop
  // that throws returns to the state it came from: a running service reports 4, 3, 4.
  transition(winsys::SERVICE_STOP_PENDING, &service_base::on_stop, winsys::SERVICE_STOPPED, status().current_state);
}

void service_base::pause() {
  transition(winsys::SERVICE_PAUSE_PENDING, &service_base::on_pause, winsys::SERVICE_PAUSED, winsys::SERVICE_RUNNING);
}

void service_base::resume() {
  transition(winsys::SERVICE_CONTINUE_PENDING, &service_base::on_continue, winsys::SERVICE_RUNNING,
             winsys::SERVICE_PAUSED);
}

void service_base::transition(std::uint32_t pending, void (service_base::*operation)(), std::uint32_t done,
                              std::uint32_t fallback) {
  try {
    report(pending);
    (this->*operation)();
    report(done);
  } catch (...) {
    report(fallback);
  }
}

// Unlike stop(), this reports no pending state: a running service goes from 4 straight to 1 once
// on_shutdown returns.
void service_base::shutdown() {
  try {
    on_shutdown();
    report(winsys::SERVICE_STOPPED);
  } catch (...) {
  }
}

void service_base::report(std::uint32_t state, std::uint32_t exit_code) {
  winsys::service_status_report copy;
  winsys::service_status_handle handle;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    status_.current_state = state;
    status_.win32_exit_code = exit_code;
    status_.wait_hint = 0;
    // Running and stopped carry 0; other states take the next number. A fresh process that starts
    // and then stops reports 1, 0, 2, 0.
    status_.check_point = state == winsys::SERVICE_RUNNING || state == winsys::SERVICE_STOPPED
                              ? 0
                              : check_point_counter.fetch_add(1);
    copy = status_;
    handle = handle_;
  }
  // The control manager's answer changes nothing here.
  winsys::set_service_status(handle, copy);
}

}  // namespace vexo::windows
