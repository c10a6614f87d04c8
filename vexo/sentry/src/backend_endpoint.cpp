// The consent keeper's crash-reporting endpoint: stored consent, report sessions, identity.
#include <cstdint>

#include "log.h"
#include "vexo/protocol/crash_reporting.pb.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/router.h"
#include "vexo/sentry/crash_reporting_endpoint.h"
#include "vexo/sentry/scrub.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/reference_holder.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::crash_reporting::backend {
namespace {

using protocol::Result;
using protocol::crash_reporting::ManualEvent;
using protocol::crash_reporting::Status;
using router::request;

// The key under which the consent status is read from and written to the settings store.
constexpr char settings_key[] = "crash_reporting";
// Identifies the terms the consent was given to. Changing it makes on_starting drop the consent
// stored under the former value and mark the user as not yet prompted.
constexpr char consent_version[] = "2020.03";
constexpr char updater_status_path[] = "/crash_reporting/updater/status";
// 10,000,000 microseconds, so the end-of-session job runs ten seconds after the session closes.
constexpr std::int64_t restore_delay_us = 10'000'000;

// Report sessions: open while the user writes, closed until the end-of-session job has run.
enum session_state : std::int32_t {
  session_open = 0,
  session_closed = 1,
  // The initial state. A new session may open from here or from session_closed; only session_open
  // refuses one.
  session_idle = 2,
};

// The inherited lock guards status_ and session_state_: handlers that change them take it as
// writer, those that only read take it as reader. Requests are unpacked before the lock is taken,
// so a payload that throws leaves the state untouched.
class crash_reporting_endpoint_impl : public router::endpoint_base, public util::rw_lockable {
 public:
  crash_reporting_endpoint_impl(std::shared_ptr<consent_settings> settings,
                                sentry_services services)
      : endpoint_base("crash_reporting_backend", nullptr),
        settings_(std::move(settings)),
        services_(std::move(services)) {}

  // The queued end-of-session job captures this as a plain pointer. Waiting until no holder is
  // left keeps the members alive until that job is done with them.
  ~crash_reporting_endpoint_impl() override { callbacks_.wait_for_zero(); }

  void register_routes() override {
    register_get(
        "/crash_reporting/status",
        [this](const std::shared_ptr<request>& r) { return on_get_status(r); }, nullptr);
    register_set(
        "/crash_reporting/status",
        [this](const std::shared_ptr<request>& r) { return on_set_status(r); },
        std::make_shared<Status>());
    register_get(
        "/crash_reporting/manual_event",
        [this](const std::shared_ptr<request>& r) { return on_get_manual_event(r); }, nullptr);
    register_set(
        "/crash_reporting/manual_event",
        [this](const std::shared_ptr<request>& r) { return on_set_manual_event(r); },
        std::make_shared<ManualEvent>());
    register_get(
        "/crash_reporting/user_info",
        [](const std::shared_ptr<request>& r) { return r->complete(sentry::get_user_info()); },
        nullptr);
    // The flag defaults to off. With it on, both paths accept a request and acknowledge it without
    // doing anything.
    if (services_.feature("crash_route_enabled")) {
      for (const char* path : {"/crash_reporting/crash", "/crash_reporting/deadlock"}) {
        register_set(
            path, [](const std::shared_ptr<request>& r) { return r->complete_success(); }, nullptr);
      }
    }
  }

  void on_starting() override {
    util::writer_lock_guard guard(*this);
    Status stored;
    stored.set_version_number(consent_version);
    // The version is preset above, so a read that fills nothing in leaves it matching and the
    // reset below is skipped.
    settings_->read_status(settings_key, stored);
    if (stored.version_number() != consent_version) {
      // Consent given to other terms: ask the user again.
      stored.set_enabled(false);
      stored.set_user_prompted(false);
      settings_->write_status(settings_key, stored);
    }
    // Set before the front starts, because the front asks for this very status and on_get_status
    // answers with status_.
    status_ = stored;
    if (sentry* front = sentry::current()) front->startup();
  }

  void on_started() override {
    util::reader_lock_guard guard(*this);
    router::router::set(updater_status_path, status_);
  }

 private:
  request::status on_get_status(const std::shared_ptr<request>& r) {
    util::reader_lock_guard guard(*this);
    return r->complete(status_);
  }

  request::status on_set_status(const std::shared_ptr<request>& r) {
    Status payload;
    r->unpack_or_throw(payload);
    util::writer_lock_guard guard(*this);
    status_ = payload;
    // The stamp overrides whatever version the sender put in. Without it, a sender that leaves the
    // version out would have the consent reset at the next start.
    status_.set_version_number(consent_version);
    settings_->write_status(settings_key, status_);
    sentry::set_opted_in(payload.enabled());
    router::router::set(updater_status_path, status_);
    return r->complete_success();
  }

  // Opens a session: the front copies the state files; consent stays as the user gave it.
  request::status on_get_manual_event(const std::shared_ptr<request>& r) {
    VEXO_SENTRY_LOG_INFO("Creating new manual event at user's request.\n");
    util::writer_lock_guard guard(*this);
    // A closed session whose end job is still waiting does not block a new one; that job then
    // finds the state open and leaves it alone.
    if (session_state_ == session_open) {
      return r->complete(Result::NOT_READY, "Another manual event session is still ongoing");
    }
    session_state_ = session_open;
    ManualEvent reply;
    if (sentry* front = sentry::current()) {
      for (const std::string& path : front->prepare_error_report()) reply.add_attachments(path);
    }
    return r->complete(reply);
  }

  // Closes the open session by sending the user's feedback or dropping it.
  request::status on_set_manual_event(const std::shared_ptr<request>& r) {
    ManualEvent event;
    r->unpack_or_throw(event);
    util::writer_lock_guard guard(*this);
    if (session_state_ != session_open) {
      return r->complete(Result::NOT_READY, "No manual event session is open");
    }
    switch (event.action()) {
      case ManualEvent::SEND:
        if (event.message().empty()) {
          // The early returns skip the state change below, so the session stays open and the user
          // can correct the feedback or cancel.
          return r->complete(Result::INVALID_ARG, "Feedback message is empty, not sending.");
        }
        // The size counts bytes, not characters: 512 bytes pass, while 300 characters of two bytes
        // each make 600 and are refused.
        if (event.message().size() > max_feedback_length_) {
          return r->complete(Result::INVALID_ARG, "Feedback message is too long, not sending.");
        }
        VEXO_SENTRY_LOG_INFO("Sent manual event at user's request: %s\n",
                             scrub_pii(event.message()).c_str());
        // The prefix must stay equal to the one the front looks for, since it marks the event as
        // feedback and lets it use the prepared report. The user's text goes in as an argument, so
        // percent signs in it are not read as a format.
        sentry::simple_event(level_info, "crash reporting endpoint impl", "User Feedback: %s",
                             event.message().c_str());
        break;
      case ManualEvent::CANCEL:
        VEXO_SENTRY_LOG_INFO("User-initiated feedback canceled.\n");
        if (sentry* front = sentry::current()) front->cancel_error_report();
        break;
      default:
        return r->complete(Result::INVALID_ARG, "Wrong payload format: unknown or invalid action.");
    }
    session_state_ = session_closed;
    std::shared_ptr<util::reference_holder> holder = callbacks_.make_holder();
    // The job shares the holder, which keeps the destructor waiting until the job has been
    // released.
    util::dp_queue::enqueue_background_after(restore_delay_us,
                                             [this, holder] { restore_opt_in(); });
    return r->complete_success();
  }

  // Ends a closed session and confirms the stored consent to the front.
  void restore_opt_in() {
    util::writer_lock_guard guard(*this);
    // If a session closes at 0 s, reopens at 3 s and closes again at 5 s, the job due at 10 s ends
    // it and the one due at 15 s finds it idle and returns.
    if (session_state_ != session_closed) return;
    sentry::set_opted_in(status_.enabled());
    session_state_ = session_idle;
  }

  const std::size_t max_feedback_length_ = 512;
  const std::shared_ptr<consent_settings> settings_;
  const sentry_services services_;
  Status status_;
  std::int32_t session_state_ = session_idle;
  util::reference_counter callbacks_;
};

}  // namespace

// The settings object must not be null, since it is used without a check as soon as the endpoint
// starts.
std::shared_ptr<router::endpoint_base> create_endpoint(std::shared_ptr<consent_settings> settings,
                                                       sentry_services services) {
  return std::make_shared<crash_reporting_endpoint_impl>(std::move(settings), std::move(services));
}

}  // namespace vexo::crash_reporting::backend
