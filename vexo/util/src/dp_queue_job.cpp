/*
 * Runs one queued function and records per thread which job is running, so a queue released from
 * inside its own job can leave that job out of its wait.
 */
#include "dp_queue_job.h"

#include <exception>

#include "log.h"

namespace vexo::util {

namespace {

thread_local const dp_queue_job* running_job = nullptr;

}  // namespace

dp_queue_job::dp_queue_job(std::function<void()> function)
    : function_(std::move(function)) {}

dp_queue_job::~dp_queue_job() = default;

void dp_queue_job::Execute(const std::atomic<bool>&) {
  // The destructor clears the record on every way out, including exceptions not derived from
  // std::exception, which the catch below lets through.
  struct running_scope {
    explicit running_scope(const dp_queue_job* job) { running_job = job; }
    ~running_scope() { running_job = nullptr; }
  } scope(this);
  try {
    function_();
  } catch (const std::exception& e) {
    VEXO_UTIL_LOG_ERROR("dispatch: Job threw an exception: %s\n", e.what());
  }
}

const dp_queue_job* dp_queue_job::running() { return running_job; }

}  // namespace vexo::util
