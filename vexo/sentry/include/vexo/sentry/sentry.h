#pragma once
// The process-wide crash-reporting front. Every module reports errors, events and breadcrumbs
// through the static helpers, which do nothing while no front exists. Texts are scrubbed of
// personal data; events are sampled by level, kept while the kit is stopped and handed to the
// crash-reporting kit (or to the event hook) only while the user has opted in. Consent starts
// the kit with its crash handler; withdrawing it stops both.
// Threading: any thread may call any member and helper. One lock guards the front; the hook and
// context providers run while it is held and must not call the front. The program entry creates
// the instance before other threads report and destroys it after they stop.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vexo/sentry/sentry_options.h"
#include "vexo/sentry/sentry_services.h"
#include "vexo/util/singleton.h"

namespace vexo::protocol::crash_reporting {
class UserInfo;
}  // namespace vexo::protocol::crash_reporting

namespace vexo::crash_reporting {

// Report level with the kit's numbering.
using level_t = std::int32_t;
constexpr level_t level_debug = -1;
constexpr level_t level_info = 0;
constexpr level_t level_warning = 1;
constexpr level_t level_error = 2;
constexpr level_t level_fatal = 3;

// "debug", "info", "warning", "error", "fatal"; "unknown" for any other value.
const char* level_name(level_t level);

class sentry : public util::singleton<sentry> {
 public:
  // Receives breadcrumbs, contexts and events as JSON text in place of the kit (tests).
  using event_hook = std::function<void(const char* json)>;
  // A source of extra context for every event; runs on a thread of its own, at most a second.
  using context_provider = std::function<nlohmann::json()>;

  // Touches neither the kit, the router nor the log.
  explicit sentry(const sentry_options& options, event_hook hook = nullptr,
                  sentry_services services = {});
  ~sentry() override;

  // Asks the router for the user's consent ("/crash_reporting/status"); nothing with no DSN.
  void startup();
  // The user's consent changed: starts the kit on opt-in, stops it and its crash handler on
  // opt-out (unless the feature "sentry_disabled" keeps it stopped).
  void on_opt_in_changed(bool opted_in);
  // Copies the state files that exist into the private report folder and returns the copies'
  // paths; the next "User Feedback: " event carries them and is sent even without consent, as
  // the user asked for it. Consent itself does not change.
  std::vector<std::string> prepare_error_report();
  // The user let the report go without sending it: the copies are no longer attached.
  void cancel_error_report();
  void add_context_provider(const std::string& name, context_provider provider);
  // True while the kit runs for the user's consent.
  bool is_running() const;

  static void set_opted_in(bool opted_in);
  // The identity sent with every report (empty without a front or before the first start).
  static protocol::crash_reporting::UserInfo get_user_info();
  static void set_quorbin_id(const std::string& id);
  static void set_marns_id(const std::string& id);
  static void set_analytics_id(const std::string& id);

  // An exception event: {"type": exception_type, "value": message, "module": module}.
  static void report_error(level_t level, const char* module, const char* exception_type,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));
  static void report_error_va(level_t level, const char* module, const char* exception_type,
                              const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  // A message event with the transaction; "User Feedback: " messages are never sampled out.
  static void simple_event(level_t level, const char* transaction, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void simple_event_va(level_t level, const char* transaction, const char* format,
                              va_list args) __attribute__((format(printf, 3, 0)));
  static void breadcrumb(level_t level, const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void breadcrumb_va(level_t level, const char* category, const char* format,
                            va_list args) __attribute__((format(printf, 3, 0)));

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vexo::crash_reporting
