#pragma once
// The pipeline behind the facade: its state, status machine and callbacks, the update check, the
// depot road and promotion. Guarded by its own reader/writer lock (not re-entrant), taken by the
// public operations and the entry points of the jobs; steps whose name starts with "_" run with
// the writer lock held by their caller. Jobs record the generation they were started in; stop,
// reset and purge start a new generation, and a completion of an older one is dropped. Lock
// order: this lock, then the timer's, the storage's and the cache's; a job's own lock is never
// held while it calls in here. Destruction cancels every job and waits for jobs and posted work.
// The periodic timer is never stopped or re-armed under this lock: its callback takes the lock,
// and stopping or re-arming waits for a callback in flight, so locked steps only ask for that
// work and it is done once the lock is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vexo/downloader/downloader.h"
#include "vexo/pipeline/cache_manager.h"
#include "vexo/pipeline/download_bounds.h"
#include "vexo/pipeline/ireporting_handler.h"
#include "vexo/pipeline/periodic_update_timer.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/pipeline/pipeline_storage.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

class pipeline_download_job;
class depot_download_job;
class signature_download_job;
struct previous_depot_source;

using download_context = vexo::protocol::updates::Depot::DownloadContext;

class pipeline_impl : public util::rw_lockable, public std::enable_shared_from_this<pipeline_impl> {
 public:
  pipeline_impl(std::shared_ptr<pipeline_storage> storage, boost::filesystem::path root,
                downloader::downloader* downloader, std::weak_ptr<ireporting_handler> reporting_handler,
                std::int32_t interval, downloader::transfer_settings transfer, download_bounds bounds);
  ~pipeline_impl() override;

  // The facade's operations; each takes the lock it needs.
  void start();
  void stop();
  void reset();
  void purge();
  bool check_now();
  void check_next_ready();
  bool download_updates();
  depot_info download_depot(const std::string& name);
  void promote_build();
  status get_status();
  bool compare_and_set_state(status_state expected, status_state state);
  channel get_channel();
  void set_channel(const channel& value);
  periodic_check get_periodic_check();
  void set_periodic_check(const periodic_check& value);
  depository get_current_depository();
  depository get_next_depository();
  depository get_depository(const std::string& build_id);
  depot get_depot(const std::string& build_id, const std::string& name);
  std::string pipeline_url_to_local(const std::string& uri);
  bool is_os_supported();
  void set_status_callback(pipeline::status_callback callback);
  void set_depot_info_callback(pipeline::depot_info_callback callback);

  // For the jobs: the generation now (read under the lock or by a job being made under it), the
  // counter every live job holds, the transfer settings and bounds of new jobs.
  std::uint64_t generation() const { return generation_.load(); }
  util::reference_counter& live_jobs() { return live_jobs_; }
  const downloader::transfer_settings& transfer() const { return transfer_; }
  const download_bounds& bounds() const { return bounds_; }
  const std::shared_ptr<pipeline_storage>& storage() const { return storage_; }
  std::shared_ptr<ireporting_handler> _get_reporting_handler() const { return reporting_handler_.lock(); }

  // Entry points of the jobs, on the downloader's threads. Each takes the writer lock and drops
  // a completion of an older generation.
  // The locked form of _set_error.
  void set_error(std::uint64_t generation, int code, const std::string& message);
  // The update check's answers (the summary's and the details' bodies, or a failed download).
  void on_update_summary(std::uint64_t generation, const std::string& body);
  void process_long_json(std::uint64_t generation, const std::string& body);
  // The depot road; see depot_download_job and signature_download_job.
  bool set_depot_state(std::uint64_t generation, const download_context& context, depot_state expected,
                       depot_state state);
  void update_progress();
  void on_depot_content_checked(const std::shared_ptr<depot_download_job>& job, const download_context& context);
  // A failed depot download or processing step: falls over to the next simpler form, or puts the
  // depot back to REQUESTED and reports the error (code, message).
  void on_depot_failed(const std::shared_ptr<depot_download_job>& job, depot_state from, bool processing,
                       int code, const std::string& message);
  // A failed signature download: tried again, up to five downloads, unless it was refused for its
  // size or time; then the depot goes back to REQUESTED with an error.
  void on_signature_download_failure(const std::shared_ptr<signature_download_job>& job, int status);
  // Which public key verifies the job's depot: key 1 for the CURRENT build, key 2 for NEXT; empty
  // when none is configured. counts is false when the result changes nothing (see _counts).
  std::string signature_key_for(const std::shared_ptr<signature_download_job>& job, bool& counts);
  // After a good signature: unpacks into a staging folder and moves it into place, caches the
  // file (all without the lock), then promotes the depot. False after a refused capsule, or
  // when the result does not count (see _counts).
  bool on_depot_verified(const std::shared_ptr<signature_download_job>& job, download_context context);
  void remove_job(const std::shared_ptr<pipeline_download_job>& job);
  // A signature that never verified: the depot goes back to REQUESTED with an error.
  void on_signature_rejected(const std::shared_ptr<signature_download_job>& job);

 private:
  // The writer lock for an operation whose steps may ask for timer work, done after release.
  class timer_work_guard;
  // What locked steps asked of the timer so far, in effect: a stop, then a re-arm.
  struct timer_work {
    bool stop = false;
    bool reset = false;
  };

  void _set_status(status_state state, const std::string& message);
  void _set_error(int code, const std::string& message);
  void _notify_status();
  void _reload_storage();
  void _start();
  void _stop();
  void _on_update_timer();
  // Under the lock: ask for the timer to be stopped, or re-armed (reset_timer without force).
  void _stop_timer();
  void _reset_timer();
  // Without this object's lock: does the timer work asked for so far, in order.
  void _apply_timer_work() noexcept;
  // Remembers a job so that destruction can cancel it.
  void _track(const std::shared_ptr<pipeline_download_job>& job);
  void _remove_job(const std::shared_ptr<pipeline_download_job>& job);
  // True when the build is CURRENT or NEXT.
  bool _is_live_build(const std::string& build_id);
  // Whether a job's result still counts: not when the job is of an earlier generation, nor when
  // its build is neither CURRENT nor NEXT any more (a NEXT replaced by a newer offer). A result
  // that does not count changes nothing; the job (with a signature job's depot job) leaves the
  // list.
  bool _counts(const std::shared_ptr<pipeline_download_job>& job, const std::string& build_id);
  bool _counts(const std::shared_ptr<signature_download_job>& job);
  // Cancels the jobs of a build that is no longer wanted and drops them from the list.
  void _drop_jobs_of(const std::string& build_id);
  std::shared_ptr<ireporting_handler> _reporter() const { return reporting_handler_.lock(); }

  // The update check.
  bool _check_for_updates();
  std::string _channel_url();
  bool _os_supported();
  void _on_next_build_id(const std::string& build_id);
  void _on_next_depository(const depository& next);
  void _start_json_download(bool details);
  // The body as JSON, or decrypted with the channel's password; throws what failed. Needs no
  // lock (the storage locks for itself).
  nlohmann::json _read_description(const std::string& body);
  bool _validate_short_json(const nlohmann::json& value);

  // Depot acquisition.
  void _process_depository_requests(depot_usage usage);
  bool _download_updates();
  depot_info _download_depot(const std::string& name);
  void _propagate_current_depots_to_next();
  void _download_compressed_depot_async(const download_context& context, int kind);
  void _download_differential_depot_async(const download_context& context,
                                          std::unique_ptr<previous_depot_source> source);
  bool _set_depot_state(const std::string& build_id, const std::string& name, depot_state expected,
                        depot_state state);
  void _update_depot_to_present(const download_context& context);
  void _check_next_ready();
  void _initial_check_for_updates_ready();
  void _set_progress(int type, float percent, float rate, std::uint64_t download_size,
                     std::uint64_t expected_size);
  void _reset_progress();
  void _resume_current_requests();
  void _schedule_current_retry();
  void _start_signature_download(const download_context& context, std::shared_ptr<depot_download_job> depot_job);
  // Copies the cached entry of the context's mac into a private temporary file; its path, or
  // empty when there is no entry or the copy failed.
  std::string _copy_from_cache(const download_context& context);

  // Unpacking, publishing, promotion.
  void _publish_depot_content(const depot_info& info);

  downloader::downloader* const downloader_;
  // Depot and signature jobs in flight, in start order.
  std::list<std::shared_ptr<pipeline_download_job>> jobs_;
  const std::string compressed_extension_ = "xz";
  const boost::filesystem::path root_;
  bool started_ = false;
  status status_;
  const std::shared_ptr<pipeline_storage> storage_;
  const std::set<std::string> no_cache_depots_{"core"};
  std::shared_ptr<cache_manager> cache_;
  bool content_publishing_enabled_ = false;
  // "pipeline://<depot>/<path>" of each build to the content path the API server gave.
  std::map<std::string, std::map<std::string, std::string>> published_content_;
  const std::weak_ptr<ireporting_handler> reporting_handler_;
  pipeline::status_callback status_callback_;
  pipeline::depot_info_callback depot_info_callback_;
  std::map<std::string, int> signature_retries_;
  // Progress bookkeeping.
  std::int64_t last_downloaded_bytes_ = 0;
  float smoothed_rate_ = 0;
  float progress_report_elapsed_ = 0;
  std::int64_t last_progress_time_ = 0;  // 100 ns ticks
  const std::int64_t current_retry_delay_us_ = 15000000;
  bool current_retry_scheduled_ = false;
  const downloader::transfer_settings transfer_;
  const download_bounds bounds_;

  std::atomic<std::uint64_t> generation_{1};
  // Every job made for this pipeline, so destruction can cancel those still running.
  std::mutex all_jobs_mutex_;
  std::list<std::weak_ptr<pipeline_download_job>> all_jobs_;
  util::reference_counter live_jobs_;

  // Asked for under this object's lock, taken by whoever applies it (a leaf lock: nothing is
  // waited for while it is held).
  std::mutex timer_work_mutex_;
  timer_work timer_work_;
  // Serialises applying timer work; never taken under this object's lock.
  std::mutex timer_apply_mutex_;
  // Declared last, so destroyed first: a callback still in flight finds the rest alive.
  periodic_update_timer timer_;
};

// The writer lock; once it is released, the timer work its steps asked for.
class pipeline_impl::timer_work_guard {
 public:
  explicit timer_work_guard(pipeline_impl& owner) : owner_(owner), guard_(owner) {}
  ~timer_work_guard() {
    guard_.unlock();
    owner_._apply_timer_work();
  }
  timer_work_guard(const timer_work_guard&) = delete;
  timer_work_guard& operator=(const timer_work_guard&) = delete;

 private:
  pipeline_impl& owner_;
  util::writer_lock_guard guard_;
};

}  // namespace vexo::pipeline
