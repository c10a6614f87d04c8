#pragma once
// A named queue that runs functions on its own worker threads, now or after a delay. Jobs start
// in first-in-first-out order and run concurrently on the workers; a standard exception that
// escapes a function is logged ("util", Error) and the queue goes on. Any thread may enqueue,
// also a job of the same queue. Destruction drops delayed jobs whose time has not come and jobs
// not yet started, and waits for the running ones (except the job that destroys the queue).
//
// The process-wide queue "background" serves fire-and-forget work of every module: the service
// start-up creates it first, the shutdown destroys it after the router has stopped. The
// *_background functions may be called from any thread; without a background queue they log an
// Error and return false. A queue released by destroy_background lives on until the last
// background call that copied it has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vexo/util/shared_object.h"

namespace vexo::util {

class dp_queue : public shared_object<dp_queue> {
 public:
  using function = std::function<void()>;  // runs once

  // worker_count of 0 or less: the larger of 8 and the number of processors.
  dp_queue(const std::string& name, std::int32_t worker_count);
  ~dp_queue() override;

  // Queues the function; true when the queue accepted it.
  bool enqueue(function job);
  // Queues the function once delay_us microseconds have passed. A negative delay throws the
  // foundation's Exception 87 and schedules nothing.
  bool enqueue_after(std::int64_t delay_us, function job);

  const std::string& name() const;
  std::uint64_t worker_count() const;

  // Creates "background" with the default worker count unless it exists.
  static void create_background();
  // Releases the process-wide reference; the queue goes with the last copy.
  static void destroy_background();
  // A copy of the process-wide reference; null when there is none.
  static std::shared_ptr<dp_queue> get_background();
  static bool enqueue_background(function job);
  static bool enqueue_background_after(std::int64_t delay_us, function job);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

// The same on a queue that the call keeps alive.
bool enqueue(std::shared_ptr<dp_queue> queue, dp_queue::function job);
bool enqueue_after(std::shared_ptr<dp_queue> queue, std::int64_t delay_us, dp_queue::function job);

}  // namespace vexo::util
