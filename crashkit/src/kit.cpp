/*
 * Ties the parts of crash reporting together behind one object. init checks the options, opens the
 * database folder and outbox, optionally shares the scope with a crash handler process, and starts
 * the sender. A captured event gets the scope merged in, becomes an envelope in the outbox, and
 * the sender is woken to deliver it. Changes to tags, user and breadcrumbs also go to the shared
 * crash state while that exists. Two locks guard this, and where both are needed lifecycle_ is
 * taken before scope_mutex_.
 */
#include "crashkit/kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "client.h"
#include "crash_state_writer.h"
#include "crashkit/dsn.h"
#include "crashkit/envelope.h"
#include "handler_process.h"
#include "outbox.h"
#include "crashkit/private_files.h"
#include "sender.h"
#include "signal_capture.h"
#include "transport.h"
#include "winsys/machine_root.h"

namespace crashkit {
namespace {

constexpr char consent_file[] = "user-consent";
// Bounds the shared memory as well as the list: with the default slot size of 1024 bytes, 1000
// slots take about 1 MB.
constexpr std::size_t breadcrumb_limit = 1000;
// init waits this long at most for the handler's report while holding lifecycle_ exclusively, so
// other calls on the kit block meanwhile.
constexpr std::chrono::milliseconds handler_ready_timeout{5000};
constexpr std::chrono::milliseconds handler_grace{1000};

// Room kept in an envelope for its headers and the event besides the attachments.
constexpr std::size_t envelope_overhead = 64 * 1024;

std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds every member of `from` that `into` lacks; into stays as it is when it is not an object.
void merge_missing(value& into, const value& from) {
  if (!into.is_object()) return;
  for (auto member = from.begin(); member != from.end(); ++member) {
    if (!into.contains(member.key())) into[member.key()] = member.value();
  }
}

}  // namespace

// The scope (user, tags, contexts, breadcrumbs) does not depend on running_: it can be filled
// before init and survives close. The parts that init starts are null outside a run, so methods
// test running_ or the pointer before using them.
class kit::impl {
 public:
  ~impl();

  status init(const options& opts);
  status close();
  bool running() const;
  std::string capture_event(value event, const std::vector<std::string>& attachments);
  bool flush(std::chrono::milliseconds timeout);
  void add_breadcrumb(value breadcrumb);
  void set_user(value user);
  void set_tag(const std::string& key, const std::string& text);
  void remove_tag(const std::string& key);
  void set_context(const std::string& key, value context);
  void remove_context(const std::string& key);
  void set_consent(consent given);
  consent user_consent() const;
  pid_t handler_pid() const;

 private:
  void _log(level l, const std::string& message) const;
  // Stops and releases whatever init started; the caller holds lifecycle_ exclusively.
  void _tear_down();
  status _start_crash_capture(const std::string& handler_path);
  consent _load_consent() const;
  void _store_consent(consent given);
  bool _consent_allows() const;
  // The scope the crash handler needs (lifecycle_ and scope_mutex_ held); false when not even
  // the part without tags and user fits.
  bool _publish_crash_scope();
  // The scope merged into an event (scope_mutex_ held).
  void _apply_scope(value& event) const;
  void _add_attachments(envelope& report, const std::vector<std::string>& paths) const;

  // Init and close hold it exclusively, every other call shared: the parts below live while a
  // shared hold lasts.
  mutable std::shared_mutex lifecycle_;
  // Set as the last step of a successful init, so a failed init leaves it false.
  bool running_ = false;
  options options_;
  std::string database_path_;  // native
  unique_fd database_;
  std::unique_ptr<outbox> outbox_;
  // Null when no handler path was given; the scope setters take that as "nothing to publish".
  std::unique_ptr<crash_state_writer> state_;
  std::unique_ptr<handler_process> handler_;
  std::unique_ptr<sender> sender_;
  // Atomic because the sender's callback reads it without a lock and set_consent writes it under a
  // shared hold only.
  std::atomic<consent> consent_{consent::unknown};

  // Guards the scope and writes to the crash state.
  mutable std::mutex scope_mutex_;
  // Null or an object; set_user lets nothing else in.
  value user_;
  value tags_ = value::object();
  value contexts_ = value::object();
  // Oldest first, with at most max_breadcrumbs_ entries.
  std::deque<value> breadcrumbs_;
  // The starting value applies to breadcrumbs added before the first init, which then replaces it
  // from the options.
  std::size_t max_breadcrumbs_ = 100;
};

// After a failed init or an earlier close this returns at once, because both have already released
// everything.
kit::impl::~impl() { close(); }

// Takes no lock, since options_ changes only in init, before a sender exists. The log function can
// run while lifecycle_ or scope_mutex_ is held, so it must not call back into the kit.
void kit::impl::_log(level l, const std::string& message) const {
  if (options_.debug && options_.log) options_.log(l, message);
}

// The option checks come before anything is opened and can simply return. From the database folder
// on, each failure goes through _tear_down, so that a later init starts from nothing.
status kit::impl::init(const options& opts) {
  std::unique_lock<std::shared_mutex> lock(lifecycle_);
  if (running_) return status::already_running;
  // Copied before the checks because _log reads debug and log from it.
  options_ = opts;
  // Out-of-range timeouts are raised rather than refused: a send timeout of 0 or -5 becomes 1 ms,
  // a shutdown timeout of -5 becomes 0.
  options_.send_timeout = std::max(opts.send_timeout, std::chrono::milliseconds(1));
  options_.shutdown_timeout = std::max(opts.shutdown_timeout, std::chrono::milliseconds(0));

  std::string error;
  const std::optional<dsn> target = dsn::parse(opts.dsn, &error);
  if (!target) {
    _log(level::error, "unusable DSN: " + error);
    return status::invalid_options;
  }
  if (opts.database_path.empty()) {
    _log(level::error, "no database path");
    return status::invalid_options;
  }
  // An empty path turns crash capture off; events passed to capture_event are still stored and
  // sent.
  const std::string handler_path =
      opts.handler_path.empty() ? std::string() : winsys::native_path(opts.handler_path);
  if (!handler_path.empty() && handler_path.front() != '/') {
    _log(level::error, "the crash handler path is not absolute");
    return status::invalid_options;
  }
  {
    // Held for this block only: _start_crash_capture locks the same mutex again, and it is not
    // recursive.
    std::lock_guard<std::mutex> scope(scope_mutex_);
    // A request for 5000 breadcrumbs gives 1000. If the new limit is lower than what is already
    // held, the oldest go.
    max_breadcrumbs_ = std::min(opts.max_breadcrumbs, breadcrumb_limit);
    while (breadcrumbs_.size() > max_breadcrumbs_) breadcrumbs_.pop_front();
  }

  database_path_ = winsys::native_path(opts.database_path);
  database_ = open_private_folder(database_path_, &error);
  // When the folder could not be opened outbox_ stays null, so the one test below covers both
  // failures.
  if (database_) outbox_ = outbox::open(database_.get(), opts.max_outbox_envelopes, &error);
  if (!outbox_) {
    _log(level::error, "database folder unusable: " + error);
    _tear_down();
    return status::database_failed;
  }
  // Has to precede _start_crash_capture, which copies the answer into the crash state. The stored
  // answer is read only when consent is required.
  consent_.store(opts.require_user_consent ? _load_consent() : consent::unknown);

  if (!handler_path.empty()) {
    const status started = _start_crash_capture(handler_path);
    if (started != status::ok) {
      _tear_down();
      return started;
    }
  }

  const bool required = opts.require_user_consent;
  // Created last, when nothing can fail any more that would need it stopped again. Its first
  // callback looks at consent_ on each call, so a later change of consent counts without a
  // restart.
  sender_ = std::make_unique<sender>(
      *outbox_, std::make_unique<transport>(*target, options_.send_timeout),
      [this, required] { return !required || consent_.load() == consent::given; },
      [this](level l, const std::string& message) { _log(l, message); });
  sender_->wake();  // what earlier runs and crashes left
  running_ = true;
  _log(level::info, "started");
  return status::ok;
}

// Fills the shared state completely before arming the signals, so that a crash caught from then on
// finds scope, breadcrumbs and consent in place. The caller holds lifecycle_ exclusively and not
// scope_mutex_. On failure the pieces made so far stay for the caller's _tear_down.
status kit::impl::_start_crash_capture(const std::string& handler_path) {
  std::string error;
  state_ = crash_state_writer::create(static_cast<std::uint32_t>(max_breadcrumbs_), &error);
  if (!state_) {
    _log(level::error, error);
    return status::handler_failed;
  }
  {
    std::lock_guard<std::mutex> scope(scope_mutex_);
    if (!_publish_crash_scope()) {
      _log(level::error, "the crash handler's settings are too long");
      return status::invalid_options;
    }
    // Breadcrumbs kept from before init enter the ring oldest first, so they are overwritten in
    // the same order as they leave breadcrumbs_.
    for (const value& breadcrumb : breadcrumbs_) state_->add_breadcrumb(breadcrumb);
    state_->set_consent_allows(_consent_allows());
  }
  if (!signal_capture::arm(state_->header())) {
    _log(level::error, "another kit captures this process's crashes");
    return status::crash_capture_busy;
  }
  // Without debug the handler's output goes to /dev/null.
  handler_ = handler_process::start(handler_path, state_->fd(), handler_ready_timeout,
                                    !options_.debug, &error);
  if (!handler_) {
    _log(level::error, error);
    return status::handler_failed;
  }
  return status::ok;
}

// Works on whatever part of init was reached, testing what it uses. The sender goes before the
// outbox it was built on. handler_ is created only after state_, so state_ can be used here
// without a test.
void kit::impl::_tear_down() {
  sender_.reset();
  if (handler_) {
    // Published before the life pipe closes, so the flag is already there when the handler sees
    // the end of file.
    state_->set_closing();
    handler_.reset();
  }
  if (state_) {
    // Disarmed before the memory is unmapped, because the header given to signal_capture lies
    // inside it.
    signal_capture::disarm(state_->header());
    state_.reset();
  }
  outbox_.reset();
  database_.reset();
}

// Stops the sender and the handler itself instead of leaving that to _tear_down, because it needs
// their results. Only one result can be returned, and unsent reports take precedence over a
// terminated handler.
status kit::impl::close() {
  std::unique_lock<std::shared_mutex> lock(lifecycle_);
  if (!running_) return status::not_running;
  running_ = false;
  status result = status::ok;
  if (!sender_->flush(options_.shutdown_timeout)) {
    _log(level::warning, "reports left for the next start");
    result = status::reports_unsent;
  }
  sender_.reset();
  if (handler_) {
    state_->set_closing();
    // end stands first in the condition so that it runs even when result is already set.
    if (!handler_->end(handler_grace) && result == status::ok) {
      _log(level::warning, "the crash handler had to be terminated");
      result = status::handler_terminated;
    }
    handler_.reset();
  }
  _tear_down();
  _log(level::info, "stopped");
  return result;
}

bool kit::impl::running() const {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  return running_;
}

// Returns the event's id once the report is stored, not once it is sent. An empty string means
// that nothing was stored: the kit is not running, the event is not an object, consent is lacking
// or the outbox failed. The shared hold on lifecycle_ keeps the outbox and sender alive
// throughout.
std::string kit::impl::capture_event(value event, const std::vector<std::string>& attachments) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  if (!running_ || !event.is_object()) return std::string();
  if (!_consent_allows()) {
    _log(level::info, "no consent: event discarded");
    return std::string();
  }
  // A string id given by the caller is kept; one of another type is replaced.
  if (!event.contains("event_id") || !event["event_id"].is_string()) {
    event["event_id"] = new_event_id();
  }
  {
    // Covers only the merge, so writing the report does not hold up threads that change the scope.
    std::lock_guard<std::mutex> scope(scope_mutex_);
    _apply_scope(event);
  }
  const std::string id = event["event_id"].get<std::string>();
  envelope report = envelope::for_event(event, sdk_info());
  // The attachments from the options come first and so have first claim on the room in the
  // envelope.
  _add_attachments(report, options_.attachments);
  _add_attachments(report, attachments);

  std::string error;
  if (outbox_->store(report.serialize(), id, &error).empty()) {
    _log(level::error, "report " + id + " not stored: " + error);
    return std::string();
  }
  sender_->wake();
  return id;
}

// What the event already holds wins. Tags and contexts are merged key by key: event tags a=1 with
// kit tags a=2 and b=3 give a=1 and b=3. User and breadcrumbs are added only when the event has
// none at all.
void kit::impl::_apply_scope(value& event) const {
  if (!event.contains("timestamp")) event["timestamp"] = timestamp_now();
  if (!event.contains("platform")) event["platform"] = "native";
  const std::pair<const char*, const std::string*> texts[] = {
      {"release", &options_.release},
      {"dist", &options_.dist},
      {"environment", &options_.environment}};
  for (const auto& [key, text] : texts) {
    // An empty option counts as not set and adds no field.
    if (!text->empty() && !event.contains(key)) event[key] = *text;
  }
  if (user_.is_object() && !event.contains("user")) event["user"] = user_;
  if (!tags_.empty()) {
    // Without this the new member would be null, and merge_missing leaves anything but an object
    // alone.
    if (!event.contains("tags")) event["tags"] = value::object();
    merge_missing(event["tags"], tags_);
  }
  if (!contexts_.empty()) {
    if (!event.contains("contexts")) event["contexts"] = value::object();
    merge_missing(event["contexts"], contexts_);
  }
  if (!breadcrumbs_.empty() && !event.contains("breadcrumbs")) {
    event["breadcrumbs"] = value{{"values", value(breadcrumbs_)}};
  }
  if (!event.contains("sdk")) event["sdk"] = sdk_info();
}

void kit::impl::_add_attachments(envelope& report, const std::vector<std::string>& paths) const {
  std::size_t used = envelope_overhead;
  // Counts attachments already in the report too, so the second call from capture_event continues
  // where the first stopped. An event of 10,000 bytes starts at 65,536 + 10,000 = 75,536.
  for (const envelope_item& item : report.items) used += item.payload.size();
  for (const std::string& path : paths) {
    const std::string native = winsys::native_path(path);
    struct stat info = {};
    // Only a missing file is passed over silently; other lstat errors go on to the read, whose
    // failure is logged.
    if (lstat(native.c_str(), &info) != 0 && errno == ENOENT) continue;  // nothing to attach
    // Both sizes are unsigned, so the comparison keeps the difference from wrapping to a huge
    // number.
    const std::size_t room =
        outbox::max_envelope_bytes > used ? outbox::max_envelope_bytes - used : 0;
    std::string error;
    std::optional<std::string> bytes = read_regular_file(AT_FDCWD, native, room, &error);
    if (!bytes) {
      _log(level::warning, "attachment left out: " + error);
      continue;
    }
    // The size has to be taken before the bytes are moved into the report.
    used += bytes->size();
    report.add_attachment(last_component(native), std::move(*bytes));
  }
}

// Keeps the shared hold while waiting, so a close started meanwhile waits for it.
bool kit::impl::flush(std::chrono::milliseconds timeout) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  return running_ && sender_->flush(timeout);
}

void kit::impl::add_breadcrumb(value breadcrumb) {
  if (!breadcrumb.is_object()) return;
  // Stamped before the locks are taken, so that waiting for them does not shift the time.
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = timestamp_now();
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  if (max_breadcrumbs_ == 0) return;
  // Comes before the push, which moves the breadcrumb away. Both happen under scope_mutex_, so the
  // ring and the list keep the same order.
  if (state_) state_->add_breadcrumb(breadcrumb);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > max_breadcrumbs_) breadcrumbs_.pop_front();
}

// Null removes the user; other values that are not objects are ignored.
void kit::impl::set_user(value user) {
  if (!user.is_null() && !user.is_object()) return;
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  user_ = std::move(user);
  if (state_) _publish_crash_scope();
}

void kit::impl::set_tag(const std::string& key, const std::string& text) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  tags_[key] = text;
  if (state_) _publish_crash_scope();
}

void kit::impl::remove_tag(const std::string& key) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  tags_.erase(key);
  if (state_) _publish_crash_scope();
}

// Nothing is published here or in remove_context, because the crash scope carries no contexts;
// _apply_scope puts them into captured events.
void kit::impl::set_context(const std::string& key, value context) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  contexts_[key] = std::move(context);
}

void kit::impl::remove_context(const std::string& key) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  std::lock_guard<std::mutex> scope(scope_mutex_);
  contexts_.erase(key);
}

// Tries the scope with tags and user, then without them. The reduced part depends only on values
// fixed by init, so once it has fitted there it fits for the whole run; that is why the setters
// can ignore the result.
bool kit::impl::_publish_crash_scope() {
  value scope{{"dsn", options_.dsn},
              {"database", database_path_},
              {"send_timeout_ms", static_cast<std::uint64_t>(options_.send_timeout.count())},
              {"max_outbox_envelopes", static_cast<std::uint64_t>(options_.max_outbox_envelopes)},
              {"release", options_.release},
              {"dist", options_.dist},
              {"environment", options_.environment}};
  // A copy, so that scope itself stays available as the shorter fallback.
  value full = scope;
  full["tags"] = tags_;
  if (user_.is_object()) full["user"] = user_;
  if (state_->set_scope(full)) return true;
  _log(level::warning, "tags and user too long for crash reports; left out");
  return state_->set_scope(scope);
}

// When consent is required, unknown counts as no, just like revoked.
bool kit::impl::_consent_allows() const {
  return !options_.require_user_consent || consent_.load() == consent::given;
}

// Only the first character counts: "1" is given, "0" is revoked. A missing, unreadable or
// different file means unknown.
consent kit::impl::_load_consent() const {
  const std::optional<std::string> stored =
      read_regular_file(database_.get(), consent_file, 16, nullptr);
  if (stored && !stored->empty()) {
    if ((*stored)[0] == '1') return consent::given;
    if ((*stored)[0] == '0') return consent::revoked;
  }
  return consent::unknown;
}

// Unknown is represented by the absence of the file, so resetting deletes it and finding none is
// no error. A failure is only logged, as consent_ already holds the answer for this run.
void kit::impl::_store_consent(consent given) {
  std::string error;
  if (given == consent::unknown) {
    if (unlinkat(database_.get(), consent_file, 0) != 0 && errno != ENOENT) {
      _log(level::warning, system_error("consent not reset"));
    }
  } else if (!write_file_atomic(database_.get(), consent_file,
                                given == consent::given ? "1\n" : "0\n", &error)) {
    _log(level::warning, "consent not stored: " + error);
  }
}

// Ignored while not running, because the answer is stored in the database folder. consent_ changes
// first, so the sender and new events already follow the new answer when the outbox is cleared or
// the sender woken.
void kit::impl::set_consent(consent given) {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  if (!running_) return;
  consent_.store(given);
  _store_consent(given);
  {
    std::lock_guard<std::mutex> scope(scope_mutex_);
    if (state_) state_->set_consent_allows(_consent_allows());
  }
  if (given == consent::revoked) {
    outbox_->clear();
  } else if (given == consent::given) {
    sender_->wake();
  }
}

// Reports unknown while not running, even if an answer is stored.
consent kit::impl::user_consent() const {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  return running_ ? consent_.load() : consent::unknown;
}

// 0 while no handler runs, which includes a kit without crash capture.
pid_t kit::impl::handler_pid() const {
  std::shared_lock<std::shared_mutex> lock(lifecycle_);
  return handler_ ? handler_->pid() : 0;
}

kit::kit() : impl_(std::make_unique<impl>()) {}
// Defined here because unique_ptr needs the complete impl type to destroy it.
kit::~kit() = default;
status kit::init(const options& opts) { return impl_->init(opts); }
status kit::close() { return impl_->close(); }
bool kit::running() const { return impl_->running(); }
std::string kit::capture_event(value event, const std::vector<std::string>& attachments) {
  return impl_->capture_event(std::move(event), attachments);
}
bool kit::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }
void kit::add_breadcrumb(value breadcrumb) { impl_->add_breadcrumb(std::move(breadcrumb)); }
void kit::set_user(value user) { impl_->set_user(std::move(user)); }
void kit::set_tag(const std::string& key, const std::string& text) { impl_->set_tag(key, text); }
void kit::remove_tag(const std::string& key) { impl_->remove_tag(key); }
void kit::set_context(const std::string& key, value context) {
  impl_->set_context(key, std::move(context));
}
void kit::remove_context(const std::string& key) { impl_->remove_context(key); }
void kit::give_consent() { impl_->set_consent(consent::given); }
void kit::revoke_consent() { impl_->set_consent(consent::revoked); }
void kit::reset_consent() { impl_->set_consent(consent::unknown); }
consent kit::user_consent() const { return impl_->user_consent(); }
pid_t kit::handler_pid() const { return impl_->handler_pid(); }

}  // namespace crashkit
