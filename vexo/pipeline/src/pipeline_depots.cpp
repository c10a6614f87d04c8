// Depot acquisition of pipeline_impl: which depots are wanted, from the cache or through a
// download, their states, the progress figures and the readiness of the NEXT build.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "depot_download_job.h"
#include "log.h"
#include "pipeline_impl.h"
#include "signature_download_job.h"
#include "vexo/downloader/temp_file.h"
#include "vexo/pipeline/names.h"
#include "vexo/util/dp_queue.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

namespace fs = boost::filesystem;
using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

namespace {

// The system tick in 100 ns units.
std::int64_t now_ticks() {
  // A steady clock keeps the progress intervals right when the wall clock is changed. One
  // millisecond is 10000 of these ticks.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// Copies what a job needs to fetch and check the depot, so the job can carry it along without
// reading the storage again.
download_context context_of(const std::string& build_id, const depot& wanted) {
  download_context context;
  context.set_build_id(build_id);
  context.set_depot_name(wanted.name());
  context.set_url(wanted.url());
  context.set_cipher_suite(wanted.cipher_suite());
  context.set_iv(wanted.iv());
  context.set_key(wanted.key());
  context.set_mac(wanted.mac());
  context.set_size(wanted.size());
  return context;
}

}  // namespace

bool pipeline_impl::download_updates() {
  util::writer_lock_guard guard(*this);
  return _download_updates();
}

depot_info pipeline_impl::download_depot(const std::string& name) {
  util::writer_lock_guard guard(*this);
  return _download_depot(name);
}

void pipeline_impl::check_next_ready() {
  util::writer_lock_guard guard(*this);
  _check_next_ready();
}

// Works in three steps under the writer lock: request the required depots, extend the requests to
// their dependencies, then serve each request from the cache, by a delta or by a full download. A
// depot that cannot move on stays REQUESTED and can be taken up by a later call.
void pipeline_impl::_process_depository_requests(depot_usage usage) {
  const std::string build_id = storage_->get_build_id(usage);
  for (const auto& wanted : storage_->get_depots_by_state(build_id, Depot::ABSENT)) {
    if (!wanted.required()) continue;
    VEXO_PIPELINE_LOG_INFO("Setting depot %s to requested, since it is required.\n", wanted.name().c_str());
    _set_depot_state(build_id, wanted.name(), Depot::ABSENT, Depot::REQUESTED);
  }
  // Repeats until a pass requests nothing new. If A needs B and B needs C, the first pass requests
  // B, but its list was fetched before that, so C follows in the next pass. Each further pass
  // needs a depot that left ABSENT, so circular dependencies end too.
  for (bool changed = true; changed;) {
    changed = false;
    VEXO_PIPELINE_LOG_INFO("Checking all dependencies...\n");
    for (const auto& requested : storage_->get_depots_by_state(build_id, Depot::REQUESTED)) {
      VEXO_PIPELINE_LOG_INFO(" checking depot %s...\n", requested.name().c_str());
      for (const auto& dependency : requested.depends_on()) {
        VEXO_PIPELINE_LOG_INFO("   depends on %s\n", dependency.c_str());
        depot_state state = Depot::INVALID;
        try {
          state = storage_->get_depot_state(build_id, dependency);
        } catch (const std::out_of_range& error) {
          // Details are checked when read; a build stored before that may still name one. The
          // other depots are fetched all the same.
          VEXO_PIPELINE_LOG_WARNING("Depot %s depends on a depot the build does not have: %s\n",
                                    requested.name().c_str(), error.what());
          continue;
        }
        // A dependency already requested, in progress or present needs no new request, and
        // changing it would disturb its own progress.
        if (state != Depot::ABSENT) continue;
        if (_set_depot_state(build_id, dependency, Depot::ABSENT, Depot::REQUESTED)) {
          VEXO_PIPELINE_LOG_INFO("  -> requesting %s\n", dependency.c_str());
          changed = true;
        }
      }
    }
  }
  VEXO_PIPELINE_LOG_INFO("Done checking dependencies...\n");

  // False when depots of the installed build are being fetched; that work leaves the overall
  // update status alone.
  const bool is_update = storage_->get_build_id(Depot::CURRENT) != build_id;
  bool download_started = false;
  for (const auto& requested : storage_->get_depots_by_state(build_id, Depot::REQUESTED)) {
    download_context context = context_of(build_id, requested);
    const std::string copy = _copy_from_cache(context);
    if (!copy.empty()) {
      VEXO_PIPELINE_LOG_INFO("We have a valid cache entry for %s\n", requested.name().c_str());
      context.set_downloaded_temp_file_path(copy);
      // A cached copy is not taken as verified: it skips the download but still goes through the
      // signature step, with no depot job attached.
      if (_set_depot_state(build_id, requested.name(), Depot::REQUESTED, Depot::VERIFYING)) {
        _start_signature_download(context, nullptr);
        // Unpacking is announced if no download has started in this pass, since downloading is the
        // status to show when both go on. An update that is already ready keeps its status.
        if (!download_started && is_update && status_.state() != Status::UPDATE_READY) {
          _set_status(Status::UPDATE_UNPACKING, std::string());
        }
      } else {
        // Another party moved the depot on, so no job takes over this temporary copy and it has to
        // be removed here.
        fs::remove(copy);
      }
      continue;
    }
    VEXO_PIPELINE_LOG_INFO("Starting download of %s...\n", requested.name().c_str());
    download_started = true;
    if (is_update) _set_status(Status::UPDATE_DOWNLOADING, std::string());
    // Whoever moved the depot on first owns its download.
    if (!_set_depot_state(build_id, requested.name(), Depot::REQUESTED, Depot::DOWNLOADING)) continue;
    if (util::feature_flags::features::instance()->is_enabled(util::feature_flags::xdelta_enabled, false)) {
      try {
        // A delta needs the same depot of the installed build, still found in the cache under its
        // old MAC. If the installed build lacks the depot, the lookup throws out_of_range; that, a
        // cache miss or any other failure falls through to the compressed download.
        const depot older = storage_->get_depot(storage_->get_build_id(Depot::CURRENT), requested.name());
        auto stream = is_mac(older.mac()) ? cache_->find(older.mac()) : nullptr;
        if (stream) {
          auto source = std::make_unique<previous_depot_source>();
          source->stream = std::move(stream);
          source->older = older;
          _download_differential_depot_async(context, std::move(source));
          continue;
        }
      } catch (const std::out_of_range&) {
        VEXO_PIPELINE_LOG_INFO("No previous depot found for %s\n", requested.name().c_str());
      } catch (const std::exception& error) {
        VEXO_PIPELINE_LOG_ERROR("Failed to use cache entry for %s: %s\n", requested.name().c_str(), error.what());
      }
    }
    _download_compressed_depot_async(context, depot_download_job::kind_compressed);
  }
  // The status is still UPDATE_AVAILABLE if nothing above changed it, as when no depot is left in
  // REQUESTED.
  if (is_update && status_.state() == Status::UPDATE_AVAILABLE) {
    VEXO_PIPELINE_LOG_INFO("The update has already been downloaded... the update is ready!\n");
    _set_status(Status::UPDATE_READY, std::string());
  }
}

// Returns the path of a private copy, or an empty string for a malformed MAC, a cache miss or a
// failed write. The caller treats them alike and downloads the depot. On success the caller owns
// the file.
std::string pipeline_impl::_copy_from_cache(const download_context& context) {
  if (!is_mac(context.mac())) return std::string();
  auto stream = cache_->find(context.mac());
  if (!stream) return std::string();
  fs::path path;
  // Creating the file reserves a unique name. The descriptor is closed at once because bin_write
  // opens the file by its path.
  const int file = downloader::create_temp_file(transfer_.temp_folder, path);
  if (file < 0) {
    VEXO_PIPELINE_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n",
                            context.depot_name().c_str(), path.c_str(), "no temporary file");
    return std::string();
  }
  ::close(file);
  if (!util::platform::bin_write(path, *stream)) {
    VEXO_PIPELINE_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n",
                            context.depot_name().c_str(), path.c_str(), "the copy failed");
    boost::system::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so the caller still gets the
    // empty string and can download.
    fs::remove(path, ignored);
    return std::string();
  }
  return path.string();
}

// The plain kind uses the depot's URL as it is; other kinds append a dot and
// compressed_extension_. The job is listed in jobs_ before the transfer starts, so update_progress
// can count it from its first report.
void pipeline_impl::_download_compressed_depot_async(const download_context& context, int kind) {
  auto job = std::make_shared<depot_download_job>(this);
  job->set_kind(kind);
  job->set_context(context);
  if (kind == depot_download_job::kind_plain) {
    VEXO_PIPELINE_LOG_DEBUG("Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                            context.build_id().c_str());
    job->set_url(context.url());
  } else {
    VEXO_PIPELINE_LOG_DEBUG("Downloading LZMA-compressed depot '%s' of build_id '%s'...\n",
                            context.depot_name().c_str(), context.build_id().c_str());
    job->set_url(context.url() + "." + compressed_extension_);
  }
  job->limit_transfer();
  jobs_.push_back(job);
  _track(job);
  downloader_->download_to_file(job);
}

void pipeline_impl::_download_differential_depot_async(const download_context& context,
                                                       std::unique_ptr<previous_depot_source> source) {
  VEXO_PIPELINE_LOG_DEBUG("Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                          context.build_id().c_str());
  auto job = std::make_shared<depot_download_job>(this);
  job->set_context(context);
  // Taken before the source is moved into the job, after which source is null. This MAC names the
  // older content the delta was made from and so selects the right file on the host.
  const std::string older_mac = source->older.mac();
  job->set_previous_depot_source(std::move(source));
  job->set_url(context.url() + ".delta-" + older_mac);
  job->set_expected_size(static_cast<std::int64_t>(context.size()));
  job->limit_transfer();
  jobs_.push_back(job);
  _track(job);
  downloader_->download_to_file(job);
}

// Concerns the installed build and does not wait for the transfer: the returned state can still be
// DOWNLOADING or VERIFYING. Calling it again for a depot on its way reports the state and starts
// nothing.
depot_info pipeline_impl::_download_depot(const std::string& name) {
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  depot_info info = storage_->get_depot_info(current, name, false);
  switch (info.state()) {
    case Depot::ABSENT:
      if (_set_depot_state(current, name, Depot::ABSENT, Depot::REQUESTED)) {
        _process_depository_requests(Depot::CURRENT);
        // Read again, because processing the requests may have carried the depot past REQUESTED
        // already.
        info.set_state(storage_->get_depot_state(current, name));
      }
      _schedule_current_retry();
      break;
    case Depot::REQUESTED:
    case Depot::DOWNLOADING:
    case Depot::DOWNLOADED:
    case Depot::VERIFYING:
    case Depot::VERIFIED:
      break;
    case Depot::PRESENT:
      info = storage_->get_depot_info(current, name, true);
      break;
    default:
      VEXO_PIPELINE_LOG_ERROR("Found invalid state for depot '%s'!\n", name.c_str());
      break;
  }
  return info;
}

void pipeline_impl::_schedule_current_retry() {
  // The flag keeps at most one retry queued, however many depots are asked for. If the queue
  // refuses the work, the flag is cleared so that a later call can try again.
  if (current_retry_scheduled_) return;
  current_retry_scheduled_ = true;
  // The queue holds the pipeline weakly: a pipeline gone by then is not waited for.
  std::weak_ptr<pipeline_impl> weak = weak_from_this();
  if (!util::dp_queue::enqueue_background_after(current_retry_delay_us_, [weak] {
        if (auto self = weak.lock()) self->_resume_current_requests();
      })) {
    current_retry_scheduled_ = false;
  }
}

void pipeline_impl::_resume_current_requests() {
  util::writer_lock_guard guard(*this);
  // Cleared first, otherwise _schedule_current_retry below would return at once. The chain of
  // retries ends when no depot of the current build is left in REQUESTED.
  current_retry_scheduled_ = false;
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  if (storage_->get_depots_by_state(current, Depot::REQUESTED).empty()) return;
  _process_depository_requests(Depot::CURRENT);
  _schedule_current_retry();
}

// Carries the depots the installed build uses or has asked for over to NEXT, so that optional ones
// are fetched for the new build as well. Without an installed build there is nothing to carry
// over.
void pipeline_impl::_propagate_current_depots_to_next() {
  VEXO_PIPELINE_LOG_INFO("Propagating depot state to next...\n");
  const std::string current = storage_->get_build_id(Depot::CURRENT);
  if (current.empty()) return;
  const std::string next = storage_->get_build_id(Depot::NEXT);
  for (const auto& wanted : storage_->get_depots(current)) {
    // Relies on the order of the enum values: the range from REQUESTED to PRESENT covers waiting,
    // running and finished depots alike.
    if (wanted.state() < Depot::REQUESTED || wanted.state() > Depot::PRESENT) continue;
    VEXO_PIPELINE_LOG_INFO("  Setting %s to REQUESTED.\n", wanted.name().c_str());
    try {
      // Throws out_of_range when the new build no longer has the depot; that depot is skipped and
      // the loop goes on.
      const depot_state state = storage_->get_depot_state(next, wanted.name());
      if (state == Depot::ABSENT) {
        _set_depot_state(next, wanted.name(), Depot::ABSENT, Depot::REQUESTED);
      } else {
        VEXO_PIPELINE_LOG_INFO("    next depot not set to requested: %s\n",
                               state == Depot::INVALID ? "not found" : "not absent");
      }
    } catch (const std::out_of_range& error) {
      VEXO_PIPELINE_LOG_INFO("    next depot not set to requested: %s\n", error.what());
    }
  }
}

bool pipeline_impl::_download_updates() {
  const depository_info next = storage_->get_depository_info(Depot::NEXT);
  VEXO_PIPELINE_LOG_DEBUG("Attempting to download of build id '%s' version '%s' branch '%s'\n",
                          next.build_id().c_str(), next.version().c_str(), next.branch().c_str());
  if (status_.state() != Status::UPDATE_AVAILABLE) return false;
  // Has to precede the processing, which looks for dependencies and starts transfers for the
  // depots that are REQUESTED by then.
  _propagate_current_depots_to_next();
  _process_depository_requests(Depot::NEXT);
  return true;
}

bool pipeline_impl::set_depot_state(std::uint64_t generation, const download_context& context, depot_state expected,
                                    depot_state state) {
  util::writer_lock_guard guard(*this);
  // Tested under the lock, so a job of an earlier generation cannot change a depot after the
  // generation has moved on.
  if (generation != generation_.load()) return false;
  return _set_depot_state(context.build_id(), context.depot_name(), expected, state);
}

// Changes the state if it still equals expected, then publishes the depot and calls the callback
// under the caller's lock. False means that the state had moved on or that the build or depot is
// unknown; nothing is announced then.
bool pipeline_impl::_set_depot_state(const std::string& build_id, const std::string& name, depot_state expected,
                                     depot_state state) {
  VEXO_PIPELINE_LOG_DEVELOPMENT("Setting %s from state %d to state %d.\n", name.c_str(), static_cast<int>(expected),
                                static_cast<int>(state));
  try {
    if (!storage_->set_depot_state(build_id, name, expected, state)) return false;
    const depot_info info = storage_->get_depot_info(build_id, name, true);
    _publish_depot_content(info);
    if (depot_info_callback_) depot_info_callback_(info);
    return true;
  } catch (const std::out_of_range& error) {
    VEXO_PIPELINE_LOG_DEBUG("exception caugh in pipeline %s", error.what());
    return false;
  }
}

void pipeline_impl::_update_depot_to_present(const download_context& context) {
  const std::string& build_id = context.build_id();
  try {
    if (!storage_->update_depot(context)) return;
    VEXO_PIPELINE_LOG_DEVELOPMENT("Setting %s to state VERIFIED.\n", context.depot_name().c_str());
    // Passing the present state as expected makes this step independent of how the depot got here,
    // from the cache or from a download.
    _set_depot_state(build_id, context.depot_name(), storage_->get_depot_state(build_id, context.depot_name()),
                     Depot::VERIFIED);
    // A verified depot becomes PRESENT once all its dependencies are, and one arrival can release
    // others. If A needs B and A was verified first, A waits; when B arrives and turns PRESENT,
    // the scan starts over and finds A satisfied. A depot without dependencies passes at once.
    auto verified = storage_->get_depots_by_state(build_id, Depot::VERIFIED);
    for (std::size_t i = 0; i < verified.size();) {
      depot& waiting = verified[i];
      if (waiting.state() != Depot::VERIFIED) {
        ++i;
        continue;
      }
      VEXO_PIPELINE_LOG_DEVELOPMENT(" Are all dependencies for %s satisfied?\n", waiting.name().c_str());
      bool satisfied = true;
      for (const auto& dependency : waiting.depends_on()) {
        if (storage_->get_depot_state(build_id, dependency) != Depot::PRESENT) {
          VEXO_PIPELINE_LOG_DEVELOPMENT("  Depot %s is not present yet...\n", dependency.c_str());
          satisfied = false;
        }
      }
      if (!satisfied) {
        VEXO_PIPELINE_LOG_DEVELOPMENT(" NO. waiting for other depots to arrive...\n");
        ++i;
        continue;
      }
      VEXO_PIPELINE_LOG_DEVELOPMENT(" YES. -> Announcing arrival of depot %s\n", waiting.name().c_str());
      if (_set_depot_state(build_id, waiting.name(), Depot::VERIFIED, Depot::PRESENT)) {
        // The list is a snapshot, so the local copy has to be updated too; the restarted scan then
        // skips this depot.
        waiting.set_state(Depot::PRESENT);
        if (build_id == storage_->get_build_id(Depot::NEXT)) _check_next_ready();
        i = 0;
      } else {
        ++i;
      }
    }
  } catch (const std::out_of_range& error) {
    VEXO_PIPELINE_LOG_WARNING(
        "Unpacked depot '%s' for build id '%s', but it has disappeared from the list of known depots! (%s)\n",
        context.depot_name().c_str(), build_id.c_str(), error.what());
  }
}

void pipeline_impl::_check_next_ready() {
  const status_state state = status_.state();
  if (state != Status::UPDATE_AVAILABLE && state != Status::UPDATE_DOWNLOADING && state != Status::UPDATE_UNPACKING) {
    return;
  }
  for (const auto& next : storage_->get_depots(storage_->get_build_id(Depot::NEXT))) {
    // Any depot between REQUESTED and VERIFIED is unfinished and holds the update back. Optional
    // depots that are ABSENT do not, and a build without depots counts as ready.
    if (next.state() >= Depot::REQUESTED && next.state() <= Depot::VERIFIED) return;
  }
  cache_->prune();
  _set_status(Status::UPDATE_READY, std::string());
}

// Derives the status from the stored depots of NEXT instead of from running jobs. The first depot
// in the list that is missing or unfinished decides: a required one that is ABSENT gives
// UPDATE_AVAILABLE, an unfinished one leaves the status unchanged. If none stops the loop, the
// update is ready.
void pipeline_impl::_initial_check_for_updates_ready() {
  const depository next = storage_->get_depository(Depot::NEXT);
  if (next.build_id().empty()) {
    VEXO_PIPELINE_LOG_INFO("UpdateReady?: no, NEXT does not contain a build id.\n");
    return;
  }
  if (next.build_id() == storage_->get_build_id(Depot::CURRENT)) {
    VEXO_PIPELINE_LOG_INFO("UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
    return;
  }
  for (const auto& offered : next.depots()) {
    if (offered.state() == Depot::ABSENT && offered.required()) {
      VEXO_PIPELINE_LOG_INFO("UpdateReady?: no, depot '%s' is both required and absent\n", offered.name().c_str());
      _set_status(Status::UPDATE_AVAILABLE, std::string());
      return;
    }
    if (offered.state() >= Depot::REQUESTED && offered.state() <= Depot::VERIFIED) {
      VEXO_PIPELINE_LOG_INFO("UpdateReady?: no, depot '%s' has not finished downloading...\n",
                             offered.name().c_str());
      return;
    }
  }
  _set_status(Status::UPDATE_READY, std::string());
}

void pipeline_impl::_reset_progress() {
  last_downloaded_bytes_ = 0;
  smoothed_rate_ = 0;
  progress_report_elapsed_ = 0;
  // Starts the measurement now, so the first rate does not include the time before the reset.
  last_progress_time_ = now_ticks();
}

void pipeline_impl::update_progress() {
  util::writer_lock_guard guard(*this);
  const std::int64_t now = now_ticks();
  // The first division yields whole milliseconds, the second seconds: 12345678 ticks become 1234
  // ms, then 1.234 s. Less than a millisecond gives 0, which the elapsed tests below exclude, so
  // the rate never divides by zero.
  const float elapsed = static_cast<float>((now - last_progress_time_) / 10000) / 1000.0f;
  bool downloading = false;
  bool unpacking = false;
  bool retrying = false;
  std::int64_t downloaded = 0;
  std::int64_t expected = 0;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::uint32_t longest_wait = 0;
  int retry_code = 0;
  for (const auto& job : jobs_) {
    // jobs_ also holds signature downloads; they have no part in these figures.
    auto depot_job = std::dynamic_pointer_cast<depot_download_job>(job);
    if (!depot_job) continue;
    const depot_download_job::figures figures = depot_job->get_figures();
    if (!figures.downloaded) downloading = true;
    // A waiting retry takes precedence over progress: figures collected for unpacking are dropped,
    // and the jobs that follow add nothing. The countdown shown is the longest one, with the code
    // of that same job.
    if (figures.retry_code != 0) {
      retrying = true;
      unpacking = false;
      processed = total = 0;
      last_downloaded_bytes_ = 0;
      // The test for a zero code lets the first retrying job in even when it has 0 seconds left.
      if (figures.retry_seconds_left > longest_wait || retry_code == 0) {
        longest_wait = figures.retry_seconds_left;
        retry_code = figures.retry_code;
      }
    } else if (!retrying && figures.progress_type == Status::DOWNLOAD) {
      downloaded += figures.download_done;
      expected += figures.download_total;
    } else if (!retrying) {
      // The first unpacking job clears the sums once; the following ones add to them.
      if (!unpacking) {
        unpacking = true;
        processed = total = 0;
        last_downloaded_bytes_ = 0;
      }
      processed += figures.processed;
      total += figures.expected_output;
    }
  }
  // Every transfer has finished although unpacking may go on, so the status moves ahead without
  // waiting for an unpacking figure.
  if (!downloading && status_.state() == Status::UPDATE_DOWNLOADING) {
    _set_status(Status::UPDATE_UNPACKING, std::string());
    unpacking = true;
  }
  // A failure's code stays with its UPDATER_ERROR while other depots go on.
  if (status_.state() != Status::UPDATER_ERROR) status_.set_error_code(retry_code);
  if (retrying) {
    status_.set_retry_countdown(longest_wait);
    _notify_status();
  }
  if (downloading && expected > 0 && elapsed > 0 && !retrying) {
    // The byte sum can shrink when a finished job leaves the list, and fabs keeps the rate from
    // going negative. The average gives the newest value half the weight: 3000000 new bytes in 0.5
    // s are 6000000 per second, and with an earlier 2000000 the result is 4000000.
    const float rate = std::fabs(static_cast<float>(downloaded - last_downloaded_bytes_)) / elapsed;
    smoothed_rate_ = (std::max(0.0f, rate) + smoothed_rate_) * 0.5f;
    progress_report_elapsed_ += elapsed;
    // The rate is smoothed on each call, but reports go out after more than a second has added up,
    // which spares the listeners a flood of notifications.
    if (progress_report_elapsed_ > 1.0f) {
      progress_report_elapsed_ = 0;
      _set_progress(Status::DOWNLOAD, static_cast<float>(downloaded) * 100.0f / static_cast<float>(expected),
                    smoothed_rate_, static_cast<std::uint64_t>(downloaded), static_cast<std::uint64_t>(expected));
    }
  }
  if (!downloading && total > 0 && elapsed > 0 && !retrying) {
    _set_progress(Status::UNCOMPRESS, static_cast<float>(processed) * 100.0f / static_cast<float>(total), 0,
                  processed, total);
  }
  // While unpacking or retrying, the base stays at the 0 set in the loop, because the sums then do
  // not describe the downloads alone.
  if (!unpacking && !retrying) last_downloaded_bytes_ = downloaded;
  last_progress_time_ = now;
}

void pipeline_impl::_set_progress(int type, float percent, float rate, std::uint64_t download_size,
                                  std::uint64_t expected_size) {
  auto* progress = status_.mutable_progress();
  progress->set_type(static_cast<Status::ProgressType>(type));
  progress->set_percent(percent);
  progress->set_rate(rate);
  progress->set_download_size(download_size);
  progress->set_expected_size(expected_size);
  _notify_status();
}

// The depot job is null for a file taken from the cache, as in _process_depository_requests. The
// signature lies beside the plain depot URL with ".sig" appended, also when the depot itself came
// compressed or as a delta.
void pipeline_impl::_start_signature_download(const download_context& context,
                                              std::shared_ptr<depot_download_job> depot_job) {
  auto job = std::make_shared<signature_download_job>(this, context, std::move(depot_job));
  job->set_url(context.url() + ".sig");
  jobs_.push_back(job);
  _track(job);
  downloader_->download_to_memory(job);
}

// For callers that already hold the writer lock; remove_job takes it first. Jobs are matched by
// pointer, and one that is no longer listed is ignored.
void pipeline_impl::_remove_job(const std::shared_ptr<pipeline_download_job>& job) {
  jobs_.remove(job);
}

void pipeline_impl::remove_job(const std::shared_ptr<pipeline_download_job>& job) {
  util::writer_lock_guard guard(*this);
  _remove_job(job);
}

}  // namespace vexo::pipeline
