/*
 * Queues requests for one route for as long as the route is registered. push reads the state under
 * the shared lock and either enqueues the request or completes it as cancelled; mark_unregistered
 * changes the state and cancels what is queued under the exclusive lock.
 */
#include "endpoint_context.h"

#include <utility>

#include "current_router.h"
#include "message_queue_impl.h"
#include "request_impl.h"
#include "vexo/router/log.h"

namespace vexo::router {

endpoint_context::endpoint_context(std::uint32_t token, std::int32_t verb, std::string path,
                                   payload_prototype prototype, std::shared_ptr<message_queue_impl> queue,
                                   request_handler handler)
    : token_(token),
      verb_(verb),
      path_(std::move(path)),
      prototype_(std::move(prototype)),
      queue_(std::move(queue)),
      handler_(std::move(handler)) {}

endpoint_context::~endpoint_context() = default;

bool endpoint_context::push(const std::shared_ptr<request_impl>& request) {
  message_queue_impl::push_outcome outcome;
  {
    util::reader_lock_guard guard(lock_);
    if (state_ == idle || state_ == processing) {
      outcome = queue_->enqueue_request(request);
    } else {
      // Released first, so whatever the completion sets off does not run under this entry's lock.
      guard.unlock();
      VEXO_ROUTER_WARNING("Message was sent to a non-idle or non-processing endpoint!\n");
      // The route went while the request was on its way: it still gets its answer.
      request->complete(protocol::Result::CANCELLED, unregistered_text);
      return false;
    }
  }
  // A sender delayed here while holding the lock would hold up mark_unregistered.
  message_queue_impl::wait_for_flow_control(outcome.delay_ms);
  return outcome.job_requested;
}

void endpoint_context::mark_unregistered() {
  // Both steps share one exclusive hold: an earlier push has already queued its request for the
  // cancel to find, and a later one sees the new state.
  util::writer_lock_guard guard(lock_);
  state_ = unregistered;
  queue_->cancel_requests(token_);
}

void endpoint_context::finalize(const std::shared_ptr<request>& request) { queue_->finalize_request(request); }

std::int32_t endpoint_context::state() const {
  util::reader_lock_guard guard(lock_);
  return state_;
}

}  // namespace vexo::router
