#pragma once
// The base of the pipeline's download jobs: knows the pipeline it belongs to (not owned; it
// must outlive every job that can still call back) and counts the tasks the job has posted to
// the background queue; the destructor waits until they have all run, then the downloader's
// base removes the temporary file. Raise the count before posting a task and lower it when the
// task has run; the count has its own lock. A job records the pipeline's generation when it is
// made (under the pipeline's lock) and keeps the pipeline's count of live jobs raised until it is
// destroyed, so the pipeline can drop stale completions and outlive its jobs. Retry tables of the
// subclasses are below.

#include <cstdint>
#include <memory>

#include "vexo/downloader/download_job.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/reference_holder.h"

namespace vexo::pipeline {

class pipeline_impl;

// Summary, details and signature files: 5, 10 and 20 s, then the fourth failure is final.
constexpr downloader::retry_table json_retry_table{5, 10, 20, 3};
// Depot files: 10 and 20 s, then every 60 s, at most max retries (the pipeline's depot_retries).
constexpr downloader::retry_table depot_retry_table(std::int32_t max) { return {10, 20, 60, max}; }

class pipeline_download_job : public downloader::download_job {
 public:
  pipeline_download_job(pipeline_impl* pipeline, downloader::retry_table retries,
                        downloader::transfer_settings settings = downloader::transfer_settings());
  ~pipeline_download_job() override;

  pipeline_impl* pipeline() const { return pipeline_; }
  util::reference_counter& posted_tasks() { return posted_tasks_; }
  std::uint64_t generation() const { return generation_; }

 private:
  pipeline_impl* const pipeline_;
  const std::uint64_t generation_;
  // Released last, after the tasks have run.
  const std::shared_ptr<util::reference_holder> live_;
  util::reference_counter posted_tasks_;
};

}  // namespace vexo::pipeline
