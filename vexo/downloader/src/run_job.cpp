/*
 * Runs a queued download once: the job is moved out first, so a second Execute finds null and
 * returns.
 */
#include "run_job.h"

#include "ostrel/util/LoggerMgr.h"
#include "vexo/downloader/download_status.h"

namespace vexo::downloader {

run_job::run_job(std::shared_ptr<download_job> job) : job_(std::move(job)) {}

run_job::~run_job() = default;

void run_job::Execute(const std::atomic<bool>&) {
  const std::shared_ptr<download_job> job = std::move(job_);
  if (!job) return;
  try {
    job->execute_download();
  }
  OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM("global")
  try {
    // In its own try block, so it is reached even after execute_download threw.
    job->ensure_completed(download_status::failed);
  }
  OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM("global")
}

}  // namespace vexo::downloader
