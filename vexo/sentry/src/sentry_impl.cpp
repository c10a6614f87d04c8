/*
 * Keeps the consent state, the kit's life cycle and the queues behind the public front. A status
 * reply or a consent change starts or stops the kit; a start hands over the identity, then the
 * queued breadcrumbs, then the queued events. Reports are scrubbed and built first, then pass
 * through _send_event, which queues, samples, drops or delivers them. Members with a leading
 * underscore expect the caller to hold lock_, except _on_status_reply, which takes it itself.
 * Public members take the lock, so code that already holds it must use the underscore forms.
 */
#include "sentry_impl.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "crashkit/private_files.h"
#include "log.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/SystemInfo.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/request.h"
#include "vexo/router/router.h"
#include "vexo/sentry/scrub.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/string_format.h"
#include "winsys/machine_root.h"

namespace vexo::crash_reporting {
namespace {

namespace fs = boost::filesystem;
using protocol::crash_reporting::Status;
using protocol::crash_reporting::UserInfo;

constexpr char status_path[] = "/crash_reporting/status";
constexpr char category[] = "sentry_singleton";
constexpr char user_key_file[] = "user-key";
constexpr std::size_t user_key_bytes = 32;
// 16 << 20 is 16,777,216 bytes, the limit passed when each state file is read.
constexpr std::size_t max_attachment_bytes = std::size_t{16} << 20;
// Must match the prefix the endpoint puts before the user's text.
constexpr char feedback_prefix[] = "User Feedback: ";
// The wait applies to each provider in turn and passes with the lock held: three providers that
// hang delay one event by about three seconds.
constexpr std::chrono::seconds context_wait{1};

// The kit's diagnostics, logged by their level; they never carry keys or report contents.
void klog_callback(crashkit::level level, const std::string& message) {
  // The line end is added here because the logger expects messages to bring their own.
  const std::string text = "[Sentry Internal] " + message + "\n";
  switch (level) {
    case crashkit::level::debug:
      VEXO_SENTRY_LOG_DEBUG("%s", text.c_str());
      break;
    case crashkit::level::info:
      VEXO_SENTRY_LOG_INFO("%s", text.c_str());
      break;
    case crashkit::level::warning:
      VEXO_SENTRY_LOG_WARNING("%s", text.c_str());
      break;
    // Both levels share one macro, as the module's log header defines none for fatal.
    case crashkit::level::error:
    case crashkit::level::fatal:
      VEXO_SENTRY_LOG_ERROR("%s", text.c_str());
      break;
  }
}

// A provider's document as the kit stores it: values without a counterpart become a text that
// names their type.
crashkit::value to_sentry_value(const nlohmann::json& document) {
  // Objects and arrays are converted member by member through recursion, so the depth follows the
  // nesting of the document. Null and binary values reach the default branch: {"a": null} yields a
  // member "a" whose text starts with "unsupported type 'null': ".
  switch (document.type()) {
    case nlohmann::json::value_t::object: {
      crashkit::value object = crashkit::value::object();
      for (auto member = document.begin(); member != document.end(); ++member) {
        object[member.key()] = to_sentry_value(member.value());
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      crashkit::value list = crashkit::value::array();
      for (const nlohmann::json& element : document) list.push_back(to_sentry_value(element));
      return list;
    }
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return document;
    default:
      return std::string("unsupported type '") + document.type_name() +
             "': " + crashkit::to_json(document);
  }
}

// Runs on the provider's own thread. An exception left uncaught would be stored in the future and
// thrown again at get() in _gather_contexts, losing the event; here it becomes an error document
// instead. An empty provider ends the same way, through std::bad_function_call.
nlohmann::json run_provider(const sentry::context_provider& provider) {
  try {
    return provider();
  } catch (const std::exception& failure) {
    return nlohmann::json{{"error", "exception"}, {"what", failure.what()}};
  } catch (...) {
    return nlohmann::json{{"error", "exception"}, {"what", "unknown"}};
  }
}

bool is_feedback(const std::string& message) {
  // sizeof counts the terminator, so 16 - 1 = 15 characters are compared. A shorter message simply
  // compares unequal.
  return message.compare(0, sizeof feedback_prefix - 1, feedback_prefix) == 0;
}

}  // namespace

// Only stores its arguments. The request for consent has to wait for startup, since
// shared_from_this does not work inside a constructor.
sentry::impl::impl(const sentry_options& options, event_hook hook, sentry_services services)
    : options_(options), event_hook_(std::move(hook)), services_(std::move(services)) {}

// Events and breadcrumbs still waiting for a start are discarded with the front.
sentry::impl::~impl() {
  util::writer_lock_guard guard(lock_);
  if (initialized_) _shutdown_sentry();
  pending_events_.clear();
  pending_breadcrumbs_.clear();
}

bool sentry::impl::_sentry_disabled() const { return services_.feature("sentry_disabled"); }

void sentry::impl::startup() {
  if (options_.dsn.empty()) return;
  // The reply may arrive after the front is gone. A weak pointer lets it be ignored then, without
  // keeping the front alive in the meantime.
  std::weak_ptr<impl> self = shared_from_this();
  std::uint64_t choices_seen;
  {
    util::reader_lock_guard guard(lock_);
    // Remembers how many choices the user had made when the question went out. If this is 0 and
    // the user switches consent before the answer comes, the counter reads 1 and the answer is
    // dropped.
    choices_seen = consent_choices_;
  }
  router::router::get(status_path, [self, choices_seen](const std::shared_ptr<router::request>& r) {
    if (const std::shared_ptr<impl> front = self.lock()) front->_on_status_reply(r, choices_seen);
  });
}

void sentry::impl::_on_status_reply(const std::shared_ptr<router::request>& reply,
                                    std::uint64_t choices_seen) {
  Status status;
  if (reply->result_code() == protocol::Result::NO_SUCH_PATH) {
    // The service hosts no consent keeper: the keeper pushes the status once it connects.
    VEXO_SENTRY_LOG_INFO("No consent keeper serves %s yet: waiting for the status it sends.\n",
                         status_path);
    return;
  }
  if (!reply->unpack(status)) {
    VEXO_SENTRY_LOG_ERROR("Received an unexpected response from %s.\n", status_path);
    return;
  }
  util::writer_lock_guard guard(lock_);
  if (consent_choices_ != choices_seen) {
    // The user chose while the answer travelled: the older stored status must not undo that.
    VEXO_SENTRY_LOG_INFO("Consent changed while the status was asked for, keeping the choice.\n");
    return;
  }
  // A stored status does not raise consent_choices_; only on_opt_in_changed does, so replies never
  // make each other stale.
  opted_in_ = status.enabled();
  if (initialized_) {
    if (opted_in_) {
      VEXO_SENTRY_LOG_INFO("Sentry already started (did we just resume from sleep?)\n");
    } else {
      // Withdrawn consent stops the kit and its crash handler, whichever way it arrives.
      VEXO_SENTRY_LOG_INFO("Opt in refused, stopping Sentry.\n");
      _shutdown_sentry();
    }
  } else if (opted_in_ && _sentry_disabled()) {
    VEXO_SENTRY_LOG_INFO("Sentry disabled through feature flag, not initializing.\n");
  } else if (opted_in_) {
    _initialize_sentry();
  } else {
    VEXO_SENTRY_LOG_INFO("Not opted-in, skipping Sentry init.\n");
  }
}

void sentry::impl::on_opt_in_changed(bool opted_in) {
  util::writer_lock_guard guard(lock_);
  // Counted even if the value is unchanged or the feature flag blocks the start, so that a status
  // reply still on its way cannot replace this choice.
  ++consent_choices_;
  opted_in_ = opted_in;
  if (_sentry_disabled()) {
    VEXO_SENTRY_LOG_INFO("Sentry disabled through feature flag, ignoring opt-in change.\n");
  } else if (opted_in && !initialized_) {
    VEXO_SENTRY_LOG_INFO("Opted in, starting Sentry.\n");
    _initialize_sentry();
  } else if (!opted_in && initialized_) {
    VEXO_SENTRY_LOG_INFO("Opt in refused, stopping Sentry.\n");
    _shutdown_sentry();
  }
}

fs::path sentry::impl::_database_path() const {
  // Named after the executable, so programs sharing one data folder keep separate databases: an
  // executable "svc" uses "sentry_db_svc". The key for the user name digest lives there too.
  return options_.data_dir / ("sentry_db_" + util::platform::get_executable_name());
}

crashkit::options sentry::impl::_kit_options(bool with_crash_handler) const {
  crashkit::options kit_options;
  kit_options.dsn = options_.dsn;
  kit_options.database_path = _database_path().string();
  // Left empty for a single user report, which must not bring up the crash handler.
  if (with_crash_handler) kit_options.handler_path = options_.handler_path.string();
  kit_options.debug = services_.feature("logging_enabled");
  kit_options.log = klog_callback;
  kit_options.environment = "Production";
  // "3.4.128" becomes release "3.4" and dist "128". A version without three dotted numbers leaves
  // both empty.
  std::tie(kit_options.release, kit_options.dist) = release_and_dist(options_.release);
  // The same bound as the waiting queue, so a full queue fits into the kit when it is flushed.
  kit_options.max_breadcrumbs = max_pending_breadcrumbs_;
  return kit_options;
}

void sentry::impl::_initialize_sentry() {
  // Nothing leaves the machine until a report service is configured.
  if (options_.dsn.empty()) return;
  engine_.seed(std::random_device{}());

  // Facts first: a failing query leaves the kit stopped.
  const ostrel::util::SystemInfo& system = ostrel::util::SystemInfo::Instance();
  const std::string core_count = std::to_string(system.GetCpuCount());
  // The shift divides by 1,048,576: 8,589,934,592 gives 8192.
  const std::string memory_mb = std::to_string(system.GetMemorySize() >> 20);
  const std::string user_name = _user_name_digest();

  const crashkit::status started = kit_.init(_kit_options(true));
  if (started != crashkit::status::ok) {
    // The kit stays stopped and what was queued stays queued for the next start.
    VEXO_SENTRY_LOG_ERROR("Failed to initialize Sentry, API returned %d\n",
                          static_cast<int>(started));
    return;
  }
  // Only these two fields are filled here. Ids that were set while the kit was stopped are already
  // in user_info_ and go out with _set_sentry_user.
  user_info_.set_user_id(services_.machine_id ? services_.machine_id() : std::string());
  user_info_.set_user_name(user_name);
  _set_sentry_user();
  kit_.set_tag("coreCount", core_count);
  kit_.set_tag("memoryMB", memory_mb);
  // Has to be set before the queue is flushed, otherwise _send_event would put each event straight
  // back into it.
  initialized_ = true;

  // Breadcrumbs go first so that the events sent after them can carry them.
  for (crashkit::value& crumb : pending_breadcrumbs_) kit_.add_breadcrumb(std::move(crumb));
  pending_breadcrumbs_.clear();
  std::deque<std::pair<level_t, crashkit::value>> queued;
  queued.swap(pending_events_);
  // Queued events are sampled only now, with the level they were queued under. Feedback was queued
  // as fatal and therefore still passes, although the last argument is false.
  for (auto& [level, event] : queued) _send_event(level, std::move(event), false);

  _breadcrumb(level_info, category, "Sentry started");
  VEXO_SENTRY_LOG_INFO("Sentry initialized.\n");
}

// Makes a stable pseudonym of the user name: an HMAC with a random key kept in the database
// folder. The same name gives the same digest at each start while the key file lasts. A plain hash
// would not hide it, as names are few enough to be tried one by one.
std::string sentry::impl::_user_name_digest() const {
  std::string error;
  const crashkit::unique_fd folder =
      crashkit::open_private_folder(_database_path().string(), &error);
  std::optional<std::string> key;
  if (folder) key = crashkit::read_regular_file(folder.get(), user_key_file, user_key_bytes, &error);
  // A missing key or one of the wrong length is replaced, and the digest differs from then on.
  if (folder && (!key || key->size() != user_key_bytes)) {
    key = std::string(user_key_bytes, '\0');
    // RAND_bytes returns 1 on success. A key that could not be saved is dropped as well, since the
    // next start would make another one and the user would appear under a new digest.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key->data()), user_key_bytes) != 1 ||
        !crashkit::write_file_atomic(folder.get(), user_key_file, *key, &error)) {
      error = "no key made";
      key.reset();
    }
  }
  // Reports can do without the name, so a missing key does not stop the start.
  if (!key) {
    VEXO_SENTRY_LOG_WARNING("The user name is left out of reports: %s\n", error.c_str());
    return std::string();
  }
  const std::string& name = ostrel::util::SystemInfo::Instance().GetUserName();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest,
           &length) == nullptr) {
    return std::string();
  }
  // SHA-256 yields 32 bytes, hence 64 hexadecimal digits.
  return ostrel::util::HexEncodeBuffer(digest, length);
}

void sentry::impl::_shutdown_sentry() {
  // Closing ends the crash handler this process started; handlers of other processes stay.
  const crashkit::status closed = kit_.close();
  if (closed != crashkit::status::ok) {
    VEXO_SENTRY_LOG_ERROR("Unclean Sentry shutdown, API returned %d\n", static_cast<int>(closed));
  }
  // Cleared even when closing failed, so a later opt-in tries a new start and events are queued
  // until then.
  initialized_ = false;
}

void sentry::impl::_set_sentry_user() {
  kit_.set_user(crashkit::value{{"id", user_info_.user_id()},
                                {"username", user_info_.user_name()},
                                {"analytics_id", user_info_.analytics_id()},
                                {"quorbin_id", user_info_.quorbin_id()},
                                {"marns_id", user_info_.marns_id()}});
}

UserInfo sentry::impl::get_user_info() {
  util::reader_lock_guard guard(lock_);
  return user_info_;
}

// The function runs with the writer lock held and must not call the front. The identity is passed
// to the kit even while it is stopped; _initialize_sentry passes it again after a start.
void sentry::impl::change_user(const std::function<void(UserInfo& user)>& change) {
  util::writer_lock_guard guard(lock_);
  change(user_info_);
  _set_sentry_user();
}

bool sentry::impl::is_running() {
  util::reader_lock_guard guard(lock_);
  return initialized_;
}

void sentry::impl::add_context_provider(const std::string& name, context_provider provider) {
  util::writer_lock_guard guard(lock_);
  // A second provider under the same name replaces the first. A run already under way is not
  // affected, because std::async works on its own copy.
  context_providers_[name] = std::move(provider);
}

void sentry::impl::breadcrumb(level_t level, const std::string& category_name,
                              const std::string& message) {
  util::writer_lock_guard guard(lock_);
  _breadcrumb(level, category_name, message);
}

void sentry::impl::_breadcrumb(level_t level, const std::string& category_name,
                               const std::string& message) {
  const std::string scrubbed = scrub_pii(message);
  VEXO_SENTRY_LOG_INFO("Registering new breadcrumb (%d - %s): %s\n", level, category_name.c_str(),
                       scrubbed.c_str());
  crashkit::value crumb = crashkit::new_breadcrumb("default", scrubbed);
  crumb["category"] = category_name;
  crumb["level"] = level_name(level);
  // Rendered before the crumb is moved away below. Unlike events, breadcrumbs reach both the hook
  // and the kit or queue.
  if (event_hook_) event_hook_(crashkit::to_json(crumb).c_str());
  if (initialized_) {
    kit_.add_breadcrumb(std::move(crumb));
    return;
  }
  pending_breadcrumbs_.push_back(std::move(crumb));
  // When the queue is over its bound the oldest breadcrumb gives way, as the latest ones say more
  // about the next event.
  if (pending_breadcrumbs_.size() > max_pending_breadcrumbs_) pending_breadcrumbs_.pop_front();
}

void sentry::impl::exception_event(level_t level, const std::string& module,
                                   const std::string& type, const std::string& message) {
  // Scrubbing and building run before the lock is taken, so the regular expressions do not hold up
  // other threads.
  const std::string scrubbed = scrub_pii(message);
  crashkit::value event = crashkit::new_event();
  event["exception"] = crashkit::value{{"type", type}, {"value", scrubbed}, {"module", module}};
  VEXO_SENTRY_LOG_INFO("Sentry exception event %s %s - %s\n", level_name(level), type.c_str(),
                       scrubbed.c_str());
  util::writer_lock_guard guard(lock_);
  _send_event(level, std::move(event), false);
}

void sentry::impl::simple_event(level_t level, const std::string& transaction,
                                const std::string& message) {
  const std::string scrubbed = scrub_pii(message);
  crashkit::value event = crashkit::new_message_event(static_cast<crashkit::level>(level),
                                                      category, scrubbed);
  event["transaction"] = transaction;
  VEXO_SENTRY_LOG_INFO("Sentry simple event %s %s - %s\n", level_name(level), transaction.c_str(),
                       scrubbed.c_str());
  const bool feedback = is_feedback(message);
  util::writer_lock_guard guard(lock_);
  // Passing fatal exempts feedback from sampling. The event itself was built with the caller's
  // level and keeps it.
  _send_event(feedback ? level_fatal : level, std::move(event), feedback);
}

// Decides in a fixed order: no address, waiting for a start, sampling, consent, feature flag,
// delivery. A prepared report is used up only after the last check, so an event that stops earlier
// leaves it armed.
void sentry::impl::_send_event(level_t level, crashkit::value event, bool user_feedback) {
  if (options_.dsn.empty()) return;
  _gather_contexts();
  // Feedback of a report the user prepared goes out once, on the user's word, consent or not.
  const bool user_report = user_feedback && report_armed_;
  if (!initialized_ && !user_report) {
    // The stack of the thread that reported, not of the one that starts the kit later.
    crashkit::add_stacktrace(event);
    // Queued with its level, because sampling is put off until the kit starts.
    pending_events_.emplace_back(level, std::move(event));
    if (pending_events_.size() > max_pending_events_) pending_events_.pop_front();
    return;
  }

  const double threshold = 0.1f;
  // Stays at 1.0 for debug, which is above the threshold, so debug events are not sent.
  double roll = 1.0;
  switch (level) {
    case level_info:
      // Ten times stricter than for warnings and errors: a draw of 0.05 passes there, but becomes
      // 0.5 here and is dropped. An info event needs a draw of about 0.01 or less.
      roll = roll_(engine_) * 10;
      break;
    case level_warning:
    case level_error:
      roll = roll_(engine_);
      break;
    default:
      break;
  }
  if (level != level_fatal && !(roll <= threshold)) {
    VEXO_SENTRY_LOG_INFO("Sentry roll %.3f > %.3f - not sending.\n", roll, threshold);
    return;
  }
  // An event from the queue already has the stack of the thread that reported it, which must not
  // be replaced by the current one.
  if (!event.contains("threads")) crashkit::add_stacktrace(event);
  if (!opted_in_ && !user_report) {
    VEXO_SENTRY_LOG_INFO("Sentry not opted in, not sending Sentry event.\n");
    return;
  }
  if (_sentry_disabled()) {
    VEXO_SENTRY_LOG_INFO("Sentry disabled through feature flag, not sending Sentry event.\n");
    return;
  }
  std::vector<std::string> attachments;
  if (user_report) {
    // The swap leaves the stored list empty. Together with the cleared flag it makes the report
    // single-use: later feedback is treated like other events until a new report is prepared.
    attachments.swap(report_attachments_);
    report_armed_ = false;
  }
  if (event_hook_) {
    event_hook_(crashkit::to_json(event).c_str());
  } else if (initialized_) {
    kit_.capture_event(std::move(event), attachments);
  } else {
    // Reached only for a prepared user report while the kit is stopped.
    _send_user_report(std::move(event), attachments);
  }
}

// Starts the kit for one event and closes it again, without the crash handler. initialized_ stays
// false and the lock is held throughout, so other events keep waiting for the user's consent.
void sentry::impl::_send_user_report(crashkit::value event,
                                     const std::vector<std::string>& attachments) {
  const crashkit::status started = kit_.init(_kit_options(false));
  if (started != crashkit::status::ok) {
    VEXO_SENTRY_LOG_ERROR("Failed to initialize Sentry, API returned %d\n",
                          static_cast<int>(started));
    return;
  }
  kit_.capture_event(std::move(event), attachments);
  // What is not sent by now goes with the next start.
  const crashkit::status closed = kit_.close();
  if (closed != crashkit::status::ok) {
    VEXO_SENTRY_LOG_WARNING("User report left for the next start, API returned %d\n",
                            static_cast<int>(closed));
  }
}

void sentry::impl::_gather_contexts() {
  // Drops the futures of providers that have finished since. Destroying a future from std::async
  // blocks until its thread ends, so those still running must stay in the list.
  late_contexts_.erase(
      std::remove_if(late_contexts_.begin(), late_contexts_.end(),
                     [](const std::future<nlohmann::json>& late) {
                       return late.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                     }),
      late_contexts_.end());
  for (const auto& [name, provider] : context_providers_) {
    std::future<nlohmann::json> result =
        std::async(std::launch::async, run_provider, provider);
    nlohmann::json document;
    if (result.wait_for(context_wait) == std::future_status::ready) {
      document = result.get();
    } else {
      document = nlohmann::json{{"error", "timeout"}};
      // Letting the future go out of scope would wait for the slow provider after all. Parking it
      // keeps the limit; its late result is not used, and destroying the front still waits for it.
      late_contexts_.push_back(std::move(result));
    }
    kit_.set_context(name, to_sentry_value(document));
    if (event_hook_) event_hook_(crashkit::to_json(document).c_str());
  }
}

// Works without the lock while it copies, because a failed copy is reported through
// exception_event, which takes the lock itself. Throws if the folder cannot be opened; a single
// file that fails is only reported and skipped.
std::vector<std::string> sentry::impl::prepare_error_report() {
  std::vector<std::string> sources;
  for (const fs::path* path : {&options_.settings_file, &options_.current_file,
                               &options_.next_file, &options_.installation_file}) {
    boost::system::error_code ignored;
    // Links are not followed, so a dangling link counts as present. A path whose status cannot be
    // read is also kept, so the problem shows up as a failed copy rather than being passed over.
    if (!path->empty() && fs::symlink_status(*path, ignored).type() != fs::file_not_found) {
      sources.push_back(winsys::native_path(path->string()));
    }
  }
  // A folder of this user alone, never reached through a link: the copies hold settings.
  const fs::path folder_path = util::platform::get_os_temp_directory() / "vexo_error_report";
  std::string error;
  const crashkit::unique_fd folder = crashkit::open_private_folder(folder_path.string(), &error);
  if (!folder) {
    throw fs::filesystem_error("Unable to create the error report folder: " + error, folder_path,
                               boost::system::error_code(EACCES, boost::system::system_category()));
  }
  std::vector<std::string> copies;
  for (const std::string& source : sources) {
    // Copies are named by file name alone, so the state files need distinct names.
    const std::string name = fs::path(source).filename().string();
    // A stale copy is never listed as a fresh one.
    unlinkat(folder.get(), name.c_str(), 0);
    std::optional<std::string> bytes =
        crashkit::read_regular_file(AT_FDCWD, source, max_attachment_bytes, &error);
    // The steps run in order and stop at the first failure; the finished copy is then made
    // readable by its owner only, and writable by nobody.
    if (!bytes || !crashkit::write_file_atomic(folder.get(), name, *bytes, &error) ||
        fchmodat(folder.get(), name.c_str(), S_IRUSR, 0) != 0) {
      // Saved first, since formatting and reporting may overwrite errno.
      const int code = errno;
      exception_event(level_error, "sentry::impl", "boost::filesystem::filesystem_error",
                      util::string_format("Unable to copy attachments to temp folder: %d - %s\n",
                                          code, error.c_str()));
      continue;
    }
    copies.push_back((folder_path / name).string());
  }
  util::writer_lock_guard guard(lock_);
  // Replaces the list of an earlier preparation. The report is armed even if no file could be
  // copied, so the user's words still go out without attachments.
  report_attachments_ = copies;
  report_armed_ = true;
  return copies;
}

// Only forgets the list and disarms the report. The copies stay in the folder until a later
// preparation replaces them.
void sentry::impl::cancel_error_report() {
  util::writer_lock_guard guard(lock_);
  report_attachments_.clear();
  report_armed_ = false;
}

}  // namespace vexo::crash_reporting
