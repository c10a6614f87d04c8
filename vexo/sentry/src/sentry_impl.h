#pragma once
// The front's state and its reporting road (see vexo/sentry/sentry.h). Every member takes the
// front's lock itself; members named with a leading underscore run inside a caller's writer hold.
// Status replies reach the front through a weak reference, so they never outlive it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "crashkit/kit.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/router/types.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/rw_lock.h"

namespace vexo::crash_reporting {

class sentry::impl : public std::enable_shared_from_this<sentry::impl> {
 public:
  impl(const sentry_options& options, event_hook hook, sentry_services services);
  ~impl();

  void startup();
  void on_opt_in_changed(bool opted_in);
  std::vector<std::string> prepare_error_report();
  void cancel_error_report();
  void add_context_provider(const std::string& name, context_provider provider);
  bool is_running();

  protocol::crash_reporting::UserInfo get_user_info();
  void change_user(const std::function<void(protocol::crash_reporting::UserInfo& user)>& change);

  void breadcrumb(level_t level, const std::string& category, const std::string& message);
  void exception_event(level_t level, const std::string& module, const std::string& type,
                       const std::string& message);
  void simple_event(level_t level, const std::string& transaction, const std::string& message);

 private:
  // `choices_seen` is the number of consent changes made when the status was asked for.
  void _on_status_reply(const std::shared_ptr<router::request>& reply, std::uint64_t choices_seen);
  void _initialize_sentry();
  void _shutdown_sentry();
  void _set_sentry_user();
  void _breadcrumb(level_t level, const std::string& category, const std::string& message);
  void _send_event(level_t level, crashkit::value event, bool user_feedback);
  // Starts the kit without crash handler for one report the user asked for, then stops it.
  void _send_user_report(crashkit::value event, const std::vector<std::string>& attachments);
  void _gather_contexts();
  crashkit::options _kit_options(bool with_crash_handler) const;
  boost::filesystem::path _database_path() const;
  // A keyed digest of the system user's name, its key kept in the database folder; empty when
  // the key cannot be had.
  std::string _user_name_digest() const;
  bool _sentry_disabled() const;

  const sentry_options options_;
  const event_hook event_hook_;
  const sentry_services services_;

  util::rw_lock lock_;  // guards everything below
  bool initialized_ = false;
  std::deque<std::pair<level_t, crashkit::value>> pending_events_;
  std::deque<crashkit::value> pending_breadcrumbs_;
  const std::size_t max_pending_events_ = 10;
  const std::size_t max_pending_breadcrumbs_ = 100;
  protocol::crash_reporting::UserInfo user_info_;
  bool opted_in_ = false;
  std::uint64_t consent_choices_ = 0;  // consent changes made so far; a staler status loses
  std::map<std::string, context_provider> context_providers_;
  std::vector<std::future<nlohmann::json>> late_contexts_;  // providers that overran; joined last
  std::mt19937 engine_;  // default seed until the first start
  std::uniform_real_distribution<double> roll_{0.0, 1.0};
  // The copies of the report the user is preparing; the next feedback event carries them.
  std::vector<std::string> report_attachments_;
  bool report_armed_ = false;
  crashkit::kit kit_;
};

}  // namespace vexo::crash_reporting
