/*
 * Queues download jobs for one process-wide set of four workers. The caller's thread picks the
 * output, a temporary file or memory, and only then is the job wrapped in a run_job and queued, so
 * a worker finds its output already chosen. A null job is dropped without any status.
 */
#include "vexo/downloader/downloader_impl.h"

#include <curl/curl.h>

#include <limits>

#include "log.h"
#include "ostrel/util/JobQueue.h"
#include "run_job.h"

namespace vexo::downloader {

using ostrel::util::JobQueue;
using ostrel::util::RefCounted;
using ostrel::util::RunLoop;

downloader_impl::downloader_impl()
    : queue_(new JobQueue("downloader",
                          RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>(
                              new RunLoop::FIFOJobExecutionPolicy(std::numeric_limits<std::size_t>::max())),
                          4)) {
  // A failure is only logged: the object is still built and goes on taking jobs.
  const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
  if (result != CURLE_OK) {
    VEXO_DOWNLOADER_LOG_ERROR("Downloader: Failed to initialized global CURL with %d\n", static_cast<int>(result));
  }
}

downloader_impl::~downloader_impl() {
  // Queue first: libcurl's global cleanup must not run while other threads still use the library.
  queue_.reset();
  curl_global_cleanup();
}

downloader_impl& downloader_impl::instance() {
  // Never destroyed: workers may still run jobs while the process exits.
  static downloader_impl* const the_instance = new downloader_impl();
  return *the_instance;
}

void downloader_impl::download_to_file(std::shared_ptr<download_job> job) {
  if (!job) return;
  job->open_temp_file();
  _enqueue(std::move(job));
}

void downloader_impl::download_to_memory(std::shared_ptr<download_job> job) {
  if (!job) return;
  job->use_memory_output();
  _enqueue(std::move(job));
}

void downloader_impl::_enqueue(std::shared_ptr<download_job> job) {
  queue_->EnqJob(RefCounted::SharedPtr<RunLoop::Job>(new run_job(std::move(job))), false,
                 ostrel::util::TimeSpec::Infinite);
}

}  // namespace vexo::downloader
