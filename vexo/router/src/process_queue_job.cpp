/*
 * Runs a queue's process_requests once on a worker, provided the router still exists, and keeps
 * that router alive until the loop returns.
 */
#include "process_queue_job.h"

#include <utility>

#include "message_queue_impl.h"
#include "ostrel/util/LoggerMgr.h"
#include "router_impl.h"

namespace vexo::router {

process_queue_job::process_queue_job(std::weak_ptr<router_impl> router, std::shared_ptr<message_queue_impl> queue)
    : router_(std::move(router)), queue_(std::move(queue)) {}

process_queue_job::~process_queue_job() = default;

void process_queue_job::Execute(const std::atomic<bool>&) {
  // Moved out before the router check, so the early return drops the queue too.
  const std::shared_ptr<message_queue_impl> queue = std::move(queue_);
  try {
    const std::shared_ptr<router_impl> router = router_.lock();
    if (!router) return;
    queue->process_requests();
  }
  OSTREL_UTIL_CATCH_AND_LOG_SUBSYSTEM("global")
}

}  // namespace vexo::router
