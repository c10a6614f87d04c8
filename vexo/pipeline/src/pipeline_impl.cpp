/*
 * Drives the life cycle of the update pipeline: it loads the storage, starts and stops the work,
 * and reports status to the owner. Public operations take the object's lock and hand over to
 * underscore steps that expect it held. Stopping raises the generation number, and an error
 * reported with an older number is dropped. reset and purge are a stop, a reload of the storage
 * and a start, in that order.
 */
#include "pipeline_impl.h"

#include <stdexcept>

#include "log.h"
#include "vexo/pipeline/environment.h"
#include "vexo/pipeline/pipeline_download_job.h"
#include "vexo/pipeline/simple_cache_manager.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

pipeline_impl::pipeline_impl(std::shared_ptr<pipeline_storage> storage, boost::filesystem::path root,
                             downloader::downloader* downloader, std::weak_ptr<ireporting_handler> reporting_handler,
                             std::int32_t interval, downloader::transfer_settings transfer, download_bounds bounds)
    : downloader_(downloader),
      root_(std::move(root)),
      timer_(static_cast<std::uint32_t>(interval)),
      storage_(std::move(storage)),
      reporting_handler_(std::move(reporting_handler)),
      transfer_(std::move(transfer)),
      bounds_(bounds) {
  // Both are checked before anything below uses them; storage_ is dereferenced without a check
  // from here on.
  if (downloader_ == nullptr) throw std::runtime_error("Invalid downloader");
  if (!storage_) throw std::runtime_error("Invalid storage");
  // The underscore steps called below expect the writer lock to be held.
  util::writer_lock_guard guard(*this);
  status_callback_ = nullptr;
  depot_info_callback_ = nullptr;
  cache_ = simple_cache_manager::create(
      root_ / "cache", util::feature_flags::features::instance()->is_enabled(
                           util::feature_flags::one_hour_cache_enabled, false));
  timer_.set_callback([this] {
    // The timer calls in without the lock, which _on_update_timer needs.
    util::writer_lock_guard timer_guard(*this);
    _on_update_timer();
  });
  _reload_storage();
  // No status callback is set yet, so this only gives status_ its first value.
  _set_status(Status::NO_UPDATES, std::string());
  _reset_progress();
}

pipeline_impl::~pipeline_impl() {
  {
    util::writer_lock_guard guard(*this);
    // The owner that set the callbacks may be half gone: it hears nothing more.
    status_callback_ = nullptr;
    depot_info_callback_ = nullptr;
    _stop();
  }
  // The timer's callback takes this object's lock: no callback may run from here on.
  timer_.set_callback(nullptr);
  timer_.stop();
  {
    // Covers jobs that already left jobs_ but are still running. The entries are weak, so one
    // whose job is gone yields null and is skipped.
    std::lock_guard<std::mutex> guard(all_jobs_mutex_);
    for (const auto& weak : all_jobs_) {
      if (auto job = weak.lock()) job->cancel();
    }
    all_jobs_.clear();
  }
  // Jobs keep a plain pointer to this object, so it must outlive the last of them.
  live_jobs_.wait_for_zero();
}

void pipeline_impl::start() {
  util::writer_lock_guard guard(*this);
  _start();
}

void pipeline_impl::stop() {
  util::writer_lock_guard guard(*this);
  _stop();
}

// The stop has to come first: it clears started_, without which _start would return at once, and
// it ends the jobs working on the data about to be reloaded.
void pipeline_impl::reset() {
  util::writer_lock_guard guard(*this);
  _stop();
  _reload_storage();
  _start();
}

// Drops the offered next build and puts the channel and timer settings back to their defaults; the
// current depository is kept. The defaults are stored before the restart so that the new run works
// with them.
void pipeline_impl::purge() {
  util::writer_lock_guard guard(*this);
  storage_->clear_depository(Depot::NEXT);
  channel defaults;
  defaults.set_name(environment::default_channel_name());
  defaults.set_password(environment::default_channel_password());
  defaults.set_pipeline_host(environment::default_pipeline_host());
  storage_->set_channel_configuration(defaults);
  timer_.reset_configuration();
  _stop();
  _reload_storage();
  _start();
}

status pipeline_impl::get_status() {
  util::reader_lock_guard guard(*this);
  return status_;
}

// Check and change happen under one writer lock, so of two callers expecting the same state only
// the first succeeds, provided it sets a different one. Success also clears an earlier error code
// and message.
bool pipeline_impl::compare_and_set_state(status_state expected, status_state state) {
  util::writer_lock_guard guard(*this);
  if (status_.state() != expected) return false;
  _set_status(state, std::string());
  return true;
}

channel pipeline_impl::get_channel() {
  util::reader_lock_guard guard(*this);
  return storage_->get_channel_configuration();
}

void pipeline_impl::set_channel(const channel& value) {
  util::writer_lock_guard guard(*this);
  channel copy = value;
  // An empty host means "keep the stored one". Name and password are taken as given, even when
  // empty.
  if (copy.pipeline_host().empty()) copy.set_pipeline_host(storage_->get_channel_configuration().pipeline_host());
  storage_->set_channel_configuration(copy);
}

periodic_check pipeline_impl::get_periodic_check() {
  util::reader_lock_guard guard(*this);
  return timer_.get_configuration();
}

void pipeline_impl::set_periodic_check(const periodic_check& value) {
  util::writer_lock_guard guard(*this);
  timer_.set_configuration(value);
}

depository pipeline_impl::get_current_depository() {
  util::reader_lock_guard guard(*this);
  return storage_->get_depository(Depot::CURRENT);
}

depository pipeline_impl::get_next_depository() {
  util::reader_lock_guard guard(*this);
  return storage_->get_depository(Depot::NEXT);
}

depository pipeline_impl::get_depository(const std::string& build_id) {
  util::reader_lock_guard guard(*this);
  return storage_->get_depository_by_build_id(build_id);
}

depot pipeline_impl::get_depot(const std::string& build_id, const std::string& name) {
  util::reader_lock_guard guard(*this);
  return storage_->get_depot(build_id, name);
}

void pipeline_impl::set_status_callback(pipeline::status_callback callback) {
  util::writer_lock_guard guard(*this);
  status_callback_ = std::move(callback);
}

void pipeline_impl::set_depot_info_callback(pipeline::depot_info_callback callback) {
  util::writer_lock_guard guard(*this);
  depot_info_callback_ = std::move(callback);
}

void pipeline_impl::set_error(std::uint64_t generation, int code, const std::string& message) {
  util::writer_lock_guard guard(*this);
  // Compared under the lock, so a stop cannot slip in between the check and the change. A job
  // started in generation 1 that fails after a stop finds 2 here, and its error is dropped.
  if (generation != generation_.load()) return;
  _set_error(code, message);
}

void pipeline_impl::_set_status(status_state state, const std::string& message) {
  VEXO_PIPELINE_LOG_DEBUG("Changing pipeline client status to %d\n", static_cast<int>(state));
  // Clearing first removes the error code of an earlier failure, which would otherwise survive
  // into the new state.
  status_.Clear();
  status_.set_state(state);
  status_.set_error_message(message);
  _notify_status();
}

void pipeline_impl::_set_error(int code, const std::string& message) {
  VEXO_PIPELINE_LOG_WARNING("encountered error: '%s'\n", message.c_str());
  status_.Clear();
  status_.set_state(Status::UPDATER_ERROR);
  status_.set_error_code(code);
  status_.set_error_message(message);
  _notify_status();
}

// Runs the callback with the writer lock held, so the callback must not call an operation of this
// object that takes the lock.
void pipeline_impl::_notify_status() {
  if (status_callback_) status_callback_(status_);
}

// The order matters: the states can be repaired only after prepare has loaded them, and the timer
// receives the storage once it is ready.
void pipeline_impl::_reload_storage() {
  storage_->prepare();
  storage_->fixup_depot_states(Depot::NEXT);
  storage_->fixup_depot_states(Depot::CURRENT);
  timer_.set_storage(storage_);
}

void pipeline_impl::_start() {
  if (started_) return;
  started_ = true;
  _process_depository_requests(Depot::CURRENT);
  // An overdue check runs directly, because the lock is already held and the timer's callback
  // would take it again.
  if (timer_.is_check_due()) _on_update_timer();
  timer_.reset_timer(false);
  _initial_check_for_updates_ready();
  content_publishing_enabled_ = true;
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  // Details are requested so that each info carries its local folder and file list to
  // _publish_depot_content.
  const depot_list present = storage_->get_depot_infos_by_state(current, Depot::PRESENT, true);
  for (const auto& info : present.depot()) _publish_depot_content(info);
}

void pipeline_impl::_stop() {
  _set_status(Status::NO_UPDATES, std::string());
  // Completions of the jobs started so far are dropped from here on.
  generation_.fetch_add(1);
  // Cancelled only after the generation went up, so a completion set off by the cancelling already
  // counts as old.
  for (const auto& job : jobs_) job->cancel();
  jobs_.clear();
  // The cancelled jobs' depots are wanted again, as after a restart.
  storage_->fixup_depot_states(Depot::NEXT);
  storage_->fixup_depot_states(Depot::CURRENT);
  started_ = false;
  timer_.stop();
}

void pipeline_impl::_on_update_timer() {
  // An earlier error is cleared so that it does not outlast the new check; other states are left
  // as they are.
  if (status_.state() == Status::UPDATER_ERROR) _set_status(Status::NO_UPDATES, std::string());
  VEXO_PIPELINE_LOG_INFO("Running scheduled update check...\n");
  _check_for_updates();
}

void pipeline_impl::_track(const std::shared_ptr<pipeline_download_job>& job) {
  std::lock_guard<std::mutex> guard(all_jobs_mutex_);
  // Finished jobs are pruned at each addition, which keeps the list from growing over a long run.
  // Weak entries do not keep a job alive.
  all_jobs_.remove_if([](const std::weak_ptr<pipeline_download_job>& weak) { return weak.expired(); });
  all_jobs_.push_back(job);
}

}  // namespace vexo::pipeline
