#pragma once
// The update pipeline's transfer service: hands download jobs to its workers. Both calls return
// at once; the job reports through its own callbacks. Any thread may call.

#include <memory>

#include "vexo/downloader/download_job.h"

namespace vexo::downloader {

class downloader {
 public:
  // Opens the job's temporary file, then queues the job. An empty pointer does nothing.
  virtual void download_to_file(std::shared_ptr<download_job> job) = 0;
  // Queues the job with an in-memory body. An empty pointer does nothing.
  virtual void download_to_memory(std::shared_ptr<download_job> job) = 0;
  virtual ~downloader() = default;
};

}  // namespace vexo::downloader
