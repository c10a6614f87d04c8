#pragma once
// The updater's service: its start brings the service up (updater_core::startup), its stop and
// shutdown take it down (updater_core::shutdown), and it logs session changes with the session's
// user. Threading as service_base: the start on the service thread, the rest on the thread
// that called run.

#include <cstdint>
#include <string>

#include "vexo/updater/service_base.h"

namespace vexo::windows {

class service : public service_base {
 public:
  using service_base::service_base;

  // The user name of a session; empty (after an Error entry) when the query fails.
  static std::string user_for_session(std::uint32_t session_id);
  // "WTS_CONSOLE_CONNECT" ... "WTS_SESSION_TERMINATE" for 1 to 11, else "unknown".
  static const char* session_event_name(std::uint32_t event_type);

 protected:
  void on_start(std::uint32_t argc, char16_t** argv) override;
  void on_stop() override;
  void on_shutdown() override;
  void on_session_change(std::uint32_t event_type, void* event_data) override;
};

}  // namespace vexo::windows
