#pragma once
// One run of a download job as a job of the queue "downloader" (its id a fresh GUID). Whatever
// escapes the run is logged on the subsystem "global", and the job still gets its one final
// status (failed) when the run ended before giving it.

#include <memory>

#include "ostrel/util/RunLoop.h"
#include "vexo/downloader/download_job.h"

namespace vexo::downloader {

class run_job : public ostrel::util::RunLoop::Job {
 public:
  explicit run_job(std::shared_ptr<download_job> job);
  ~run_job() override;

  void Execute(const std::atomic<bool>& done) override;

 private:
  // Given up by the run: a finished queue job may linger and must not pin the download job.
  std::shared_ptr<download_job> job_;
};

}  // namespace vexo::downloader
