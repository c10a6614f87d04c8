// The entry points through which depot and signature jobs move a depot on: content checked,
// failures and failovers, the signature's key and verdict.

#include "depot_download_job.h"
#include "log.h"
#include "pipeline_impl.h"
#include "signature_download_job.h"
#include "vexo/downloader/download_status.h"
#include "vexo/pipeline/environment.h"
#include "vexo/pipeline/error_codes.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::pipeline {

using vexo::protocol::updates::Depot;

namespace {

// A compressed or differential download that ended so falls over to the next simpler form, as does
// one the disk had no room for (a delta may well be larger than the xz form). One that was too
// slow does not: the simpler form is larger; nor one whose write failed.
bool falls_over(int status, bool refused_for_space) {
  namespace ds = downloader::download_status;
  // A timeout is not in the list either, so a compressed depot that timed out returns to REQUESTED
  // instead of trying the plain form.
  return status == ds::failed || status == ds::init_failed || status == ds::connect_failed ||
         status == ds::partial_file || status == ds::not_found || status == ds::forbidden ||
         status == ds::too_large || (status == ds::write_failed && refused_for_space);
}

// A download that ended so is not tried again with the same host.
bool refused(int status) {
  namespace ds = downloader::download_status;
  return status == ds::too_large || status == ds::too_slow;
}

}  // namespace

// Gives the text for an error shown to the user of the pipeline; statuses without a case of their
// own share the general message.
std::string download_failure_message(int status) {
  namespace ds = downloader::download_status;
  switch (status) {
    case ds::init_failed:
      return "Failed to initialize the download";
    case ds::connect_failed:
      return "Failed to connect to CDN";
    case ds::partial_file:
      return "Unexpected file size received";
    case ds::write_failed:
      return "Failed to write data to disk";
    case ds::timed_out:
      return "Connection timed out";
    case ds::not_found:
    case ds::forbidden:
      return "Remote server reported file not found";
    case ds::too_large:
      return "Received more data than the file can have";
    case ds::too_slow:
      return "The download was slower than the slowest rate allowed";
    default:
      return "Failed to download data";
  }
}

// The empty id is ruled out first, so it cannot match an empty id returned by the storage.
bool pipeline_impl::_is_live_build(const std::string& build_id) {
  return !build_id.empty() &&
         (build_id == storage_->get_build_id(Depot::CURRENT) || build_id == storage_->get_build_id(Depot::NEXT));
}

// Decides whether a job's result may still change state; the handlers call it under the writer
// lock before anything else. It also has a side effect: a job whose build is no longer live is
// taken off the list here, so the caller only has to return.
bool pipeline_impl::_counts(const std::shared_ptr<pipeline_download_job>& job, const std::string& build_id) {
  // Stop cleared the list: an earlier generation's job is in it no more.
  if (job->generation() != generation_.load()) return false;
  if (_is_live_build(build_id)) return true;
  VEXO_PIPELINE_LOG_INFO("Dropping a result for build %s, which is neither CURRENT nor NEXT any more\n",
                         build_id.c_str());
  _remove_job(job);
  return false;
}

bool pipeline_impl::_counts(const std::shared_ptr<signature_download_job>& job) {
  // The cast picks the overload for the base type; without it the call would come back to this one
  // and recurse.
  if (_counts(std::static_pointer_cast<pipeline_download_job>(job), job->context().build_id())) return true;
  if (job->depot_job()) _remove_job(job->depot_job());
  return false;
}

// A job of neither kind leaves the id empty and is kept, provided build_id is not empty itself.
void pipeline_impl::_drop_jobs_of(const std::string& build_id) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    std::string of;
    if (auto depot_job = std::dynamic_pointer_cast<depot_download_job>(*it)) {
      of = depot_job->context().build_id();
    } else if (auto signature_job = std::dynamic_pointer_cast<signature_download_job>(*it)) {
      of = signature_job->context().build_id();
    }
    if (of != build_id) {
      ++it;
      continue;
    }
    (*it)->cancel();
    // Erasing yields the next position, so the iterator is advanced by hand only for jobs that
    // stay. The cancel comes first because the list may hold the last reference.
    it = jobs_.erase(it);
  }
}

void pipeline_impl::on_depot_content_checked(const std::shared_ptr<depot_download_job>& job,
                                             const download_context& context) {
  util::writer_lock_guard guard(*this);
  if (!_counts(job, context.build_id())) return;
  // Fails when the depot is no longer DOWNLOADED; the job then has nothing left to move on.
  if (!_set_depot_state(context.build_id(), context.depot_name(), Depot::DOWNLOADED, Depot::VERIFYING)) {
    _remove_job(job);
    return;
  }
  // The depot job goes along so that its file stays until the signature has been checked.
  _start_signature_download(context, job);
}

// Either starts the next simpler form or puts the depot back to REQUESTED with an error. A
// differential depot that keeps failing goes differential, compressed, plain, then REQUESTED. The
// parameter from is the state the depot is in now, and processing marks a failure after the
// download, when the content was handled.
void pipeline_impl::on_depot_failed(const std::shared_ptr<depot_download_job>& job, depot_state from,
                                    bool processing, int code, const std::string& message) {
  util::writer_lock_guard guard(*this);
  // A copy, because the URL is replaced below for the next form.
  download_context context = job->context();
  if (!_counts(job, context.build_id())) return;
  const bool differential = job->is_differential();
  // A plain depot has nothing simpler to fall to. For the other forms a processing failure is
  // enough whatever the code, while a download failure depends on its status.
  const bool fall_over = (differential || job->kind() != depot_download_job::kind_plain) &&
                         (processing || falls_over(code, job->refused_for_space()));
  // A file that failed its checks must not come back from the cache.
  if (processing) cache_->remove(context.mac());
  _remove_job(job);
  if (!fall_over) {
    if (processing) {
      VEXO_PIPELINE_LOG_DEBUG("Something went wrong when processing depot %s, marking it back as requested",
                              context.depot_name().c_str());
    }
    _set_depot_state(context.build_id(), context.depot_name(), from, Depot::REQUESTED);
    _set_error(code, message);
    return;
  }
  VEXO_PIPELINE_LOG_ERROR(differential ? "Failover (from differential depot) to uncompressed assets triggered for depot %s\n"
                                       : "Failover (from compressed depot) to uncompressed assets triggered for depot %s\n",
                          context.depot_name().c_str());
  try {
    // The URL is read again from the storage, which throws when the depot has been dropped; then
    // there is nothing to retry and no state to reset.
    context.set_url(storage_->get_depot(context.build_id(), context.depot_name()).url());
  } catch (const std::out_of_range& error) {
    VEXO_PIPELINE_LOG_WARNING("Depot %s of build %s is gone: %s\n", context.depot_name().c_str(),
                              context.build_id().c_str(), error.what());
    return;
  }
  // The depot stays on its way: DOWNLOADING for the next form's job.
  if (from != Depot::DOWNLOADING &&
      !_set_depot_state(context.build_id(), context.depot_name(), from, Depot::DOWNLOADING)) {
    return;
  }
  _download_compressed_depot_async(context, differential ? depot_download_job::kind_compressed
                                                         : depot_download_job::kind_plain);
}

// Returns the key for the job's build and tells through counts whether the result still matters.
// An empty string with counts true means there is no key, not that the job is stale.
std::string pipeline_impl::signature_key_for(const std::shared_ptr<signature_download_job>& job, bool& counts) {
  util::writer_lock_guard guard(*this);
  counts = _counts(job);
  if (!counts) return std::string();
  const download_context& context = job->context();
  // The signature arrived, so earlier failed attempts no longer count against this depot.
  signature_retries_.erase(context.depot_name());
  // Past the check the build is CURRENT or NEXT, so the second key is NEXT's.
  return context.build_id() == storage_->get_build_id(Depot::CURRENT) ? environment::depot_public_key_1()
                                                                       : environment::depot_public_key_2();
}

void pipeline_impl::on_signature_download_failure(const std::shared_ptr<signature_download_job>& job, int status) {
  util::writer_lock_guard guard(*this);
  if (!_counts(job)) return;
  const download_context& context = job->context();
  // The caller's pointer keeps the job alive, so the context reference stays valid after the
  // removal.
  _remove_job(job);
  // The count rises before it is compared: failures one to four start another download and the
  // fifth gives up. A refused status gives up at once and leaves the count alone.
  const bool give_up = refused(status) || ++signature_retries_[context.depot_name()] >= 5;
  if (!give_up) {
    _start_signature_download(context, job->depot_job());
    return;
  }
  // Cleared so that a later request for this depot gets its full number of attempts.
  signature_retries_.erase(context.depot_name());
  if (job->depot_job()) _remove_job(job->depot_job());
  _set_depot_state(context.build_id(), context.depot_name(), Depot::VERIFYING, Depot::REQUESTED);
  // A refusal reports the download status itself; running out of attempts reports
  // signature_unavailable.
  if (refused(status)) {
    _set_error(status, "Failed to download the signature file - '" + context.depot_name() +
                           "': " + download_failure_message(status));
    return;
  }
  VEXO_PIPELINE_LOG_WARNING("Failed to download the signature file - '%s', maximum retry reached\n",
                            context.depot_name().c_str());
  _set_error(error_code::signature_unavailable,
             "Failed to download the signature file - '" + context.depot_name() + "', maximum retry reached");
}

// Unlike a failed depot download, a rejected signature neither retries nor falls over to a simpler
// form: the depot goes straight back to REQUESTED.
void pipeline_impl::on_signature_rejected(const std::shared_ptr<signature_download_job>& job) {
  util::writer_lock_guard guard(*this);
  if (!_counts(job)) return;
  const download_context& context = job->context();
  _remove_job(job);
  if (job->depot_job()) _remove_job(job->depot_job());
  // A cached copy that does not verify is no use to anyone.
  cache_->remove(context.mac());
  _set_depot_state(context.build_id(), context.depot_name(), Depot::VERIFYING, Depot::REQUESTED);
  _set_error(error_code::signature_rejected,
             "Depot signature could not be verified (Depot: " + context.depot_name() + ")");
}

}  // namespace vexo::pipeline
