#pragma once
// One run of a message queue's processing loop as a job of the router's job queue "router".
// The router is held weakly: a job whose router has gone does nothing. Whatever escapes the loop
// is logged on the subsystem "global" and the job ends normally. Its id is a fresh random GUID's
// text, as every job's.

#include <atomic>
#include <memory>

#include "ostrel/util/RunLoop.h"

namespace vexo::router {

class message_queue_impl;
class router_impl;

class process_queue_job : public ostrel::util::RunLoop::Job {
 public:
  process_queue_job(std::weak_ptr<router_impl> router, std::shared_ptr<message_queue_impl> queue);
  ~process_queue_job() override;

  void Execute(const std::atomic<bool>& done) override;

 private:
  const std::weak_ptr<router_impl> router_;
  // Given up by the run: a finished job may linger in its worker and must not pin the queue.
  std::shared_ptr<message_queue_impl> queue_;
};

}  // namespace vexo::router
