/*
 * Connects the callbacks of service_base to updater_core: a start runs its startup, while stop and
 * shutdown both run its shutdown. Nothing is caught here, so an exception reaches the base, which
 * picks the status to report from it. Session changes only lead to log entries, built from the
 * event's name and the user looked up by session id.
 */
#include "vexo/updater/service.h"

#include "ostrel/util/LoggerMgr.h"
#include "vexo/updater_core/updater_core.h"
#include "vexo/windows/utf16.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/service_dispatcher.h"

namespace vexo::windows {
namespace {

constexpr char channel[] = "service_windows";

}  // namespace

std::string service::user_for_session(std::uint32_t session_id) {
  std::u16string user;
  const std::uint32_t error = winsys::query_session_user_name(session_id, user);
  if (error != winsys::ERROR_SUCCESS) {
    OSTREL_UTIL_LOG_ERROR(channel, "  WTSQuerySessionInformation failed: error=%d\n", static_cast<int>(error));
    return std::string();
  }
  return utf16_to_utf8(user.c_str());
}

const char* service::session_event_name(std::uint32_t event_type) {
  static const char* const names[] = {
      "WTS_CONSOLE_CONNECT",     "WTS_CONSOLE_DISCONNECT", "WTS_REMOTE_CONNECT",         "WTS_REMOTE_DISCONNECT",
      "WTS_SESSION_LOGON",       "WTS_SESSION_LOGOFF",     "WTS_SESSION_LOCK",           "WTS_SESSION_UNLOCK",
      "WTS_SESSION_REMOTE_CONTROL", "WTS_SESSION_CREATE",  "WTS_SESSION_TERMINATE"};
  // Event 5 reads names[4], "WTS_SESSION_LOGON". The lower bound matters because 0 - 1 would wrap
  // to a huge unsigned index.
  return event_type >= 1 && event_type <= std::size(names) ? names[event_type - 1] : "unknown";
}

void service::on_start(std::uint32_t, char16_t**) { updater_core::startup(); }

void service::on_stop() { updater_core::shutdown(); }

void service::on_shutdown() { updater_core::shutdown(); }

void service::on_session_change(std::uint32_t event_type, void* event_data) {
  if (event_data == nullptr) {
    OSTREL_UTIL_LOG_ERROR(channel, "%s", "  service_base::on_session_change: null data\n");
    return;
  }
  const auto& session = *static_cast<const winsys::wts_session_notification*>(event_data);
  const char* name = session_event_name(event_type);
  // The session query only when the entry will be written.
  if (ostrel::util::GlobalLoggerMgr::Instance().GetLevel() < ostrel::util::LoggerMgr::Info) return;
  // A failed lookup still lets the event be logged, with an empty username. Below level Info this
  // is not reached, so the lookup's own Error entry is not written either.
  const std::string user = user_for_session(session.session_id);
  OSTREL_UTIL_LOG_INFO(channel, "on_session_change (event_type=%s, session=%d, username=%s)\n", name,
                       static_cast<int>(session.session_id), user.c_str());
}

}  // namespace vexo::windows
