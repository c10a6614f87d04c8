#pragma once
// The downloader over libcurl: a job queue "downloader" of 4 workers running jobs first in,
// first out, and the process-wide libcurl set-up. instance() is the process-wide one, made on
// first use and kept until the process ends. Any thread may queue jobs; destruction cancels the
// jobs that have not started.

#include <memory>

#include "vexo/downloader/downloader.h"

namespace ostrel::util {
class JobQueue;
}  // namespace ostrel::util

namespace vexo::downloader {

class downloader_impl : public downloader {
 public:
  downloader_impl();
  ~downloader_impl() override;

  static downloader_impl& instance();

  void download_to_file(std::shared_ptr<download_job> job) override;
  void download_to_memory(std::shared_ptr<download_job> job) override;

 private:
  void _enqueue(std::shared_ptr<download_job> job);

  std::unique_ptr<ostrel::util::JobQueue> queue_;
};

}  // namespace vexo::downloader
