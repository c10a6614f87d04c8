/*
 * Starts and stops endpoints by pushing each one a request and tracking those whose move is not
 * complete. _send lists the endpoint and pushes a request whose handler calls the endpoint's own
 * start or stop; the completion marks the new state, then calls _moved, which unlists the endpoint
 * and wakes the waiters. Callers first start or stop endpoints, then block in wait or wait_for, or
 * hand when_done a callback.
 */
#include "endpoint_lifecycler_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "vexo/router/endpoint_base.h"
#include "vexo/router/log.h"
#include "vexo/util/dp_queue.h"

namespace vexo::router {

std::shared_ptr<endpoint_lifecycler> endpoint_lifecycler::create(std::shared_ptr<request> caller_request) {
  return std::make_shared<endpoint_lifecycler_impl>(std::move(caller_request));
}

void endpoint_lifecycler::start_endpoint(const std::shared_ptr<endpoint_base>& endpoint) {
  const std::string state = endpoint->state_name();
  // In any other state the call returns at once, without waiting for a move that may be under way.
  if (state != "init" && state != "stopped") return;
  const std::shared_ptr<endpoint_lifecycler> lifecycler = create(nullptr);
  lifecycler->start(endpoint);
  lifecycler->wait_for(0);
}

void endpoint_lifecycler::stop_endpoint(const std::shared_ptr<endpoint_base>& endpoint) {
  if (endpoint->state_name() != "started") return;
  const std::shared_ptr<endpoint_lifecycler> lifecycler = create(nullptr);
  lifecycler->stop(endpoint);
  lifecycler->wait_for(0);
}

endpoint_lifecycler_impl::endpoint_lifecycler_impl(std::shared_ptr<request> caller_request)
    : caller_request_(std::move(caller_request)) {}

endpoint_lifecycler_impl::~endpoint_lifecycler_impl() = default;

void endpoint_lifecycler_impl::start(const std::shared_ptr<endpoint_base>& endpoint) {
  // A refused endpoint is never listed, so a later wait does not block on it.
  if (endpoint->can_start()) _send(endpoint, true);
}

void endpoint_lifecycler_impl::stop(const std::shared_ptr<endpoint_base>& endpoint) {
  if (endpoint->can_stop()) _send(endpoint, false);
}

void endpoint_lifecycler_impl::_send(const std::shared_ptr<endpoint_base>& endpoint, bool starting) {
  {
    // Listed before the push: the completion may run on another thread at once, and an entry added
    // after its _moved would keep waiters blocked for good.
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.push_back(endpoint);
  }
  // The completion holds the lifecycler weakly: it may run after a timed wait gave up and the
  // lifecycler went, and must still move the endpoint.
  const std::weak_ptr<endpoint_lifecycler> self = weak_from_this();
  completion_callback moved;
  request_handler handler;
  if (starting) {
    handler = [endpoint](const std::shared_ptr<request>& life) { return endpoint->start(life); };
    moved = [self, endpoint](const std::shared_ptr<request>&) {
      VEXO_ROUTER_INFO("started %s\n", endpoint->name().c_str());
      // Marked before it is unlisted, so a waiter released by the empty list finds the state
      // already changed.
      endpoint->mark_started();
      if (const std::shared_ptr<endpoint_lifecycler> owner = self.lock()) {
        static_cast<endpoint_lifecycler_impl&>(*owner)._moved(endpoint);
      }
    };
  } else {
    handler = [endpoint](const std::shared_ptr<request>& life) { return endpoint->stop(life); };
    moved = [self, endpoint](const std::shared_ptr<request>&) {
      endpoint->mark_stopped();
      if (const std::shared_ptr<endpoint_lifecycler> owner = self.lock()) {
        static_cast<endpoint_lifecycler_impl&>(*owner)._moved(endpoint);
      }
    };
  }
  endpoint->push_request(make_request((starting ? "start:" : "stop:") + endpoint->name(), std::move(handler),
                                      std::move(moved)));
}

void endpoint_lifecycler_impl::_moved(const std::shared_ptr<endpoint_base>& endpoint) {
  std::lock_guard<std::mutex> guard(mutex_);
  pending_.remove(endpoint);
  moved_.notify_all();
}

void endpoint_lifecycler_impl::wait() { wait_for(0); }

endpoint_lifecycler::endpoint_list endpoint_lifecycler_impl::wait_for(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only a positive limit can return endpoints that are still moving; zero or less waits until
  // none is left and returns an empty list.
  if (milliseconds > 0) {
    // The cap is 3,162,240,000,000 ms, about 3.16e18 ns, which still fits a signed 64-bit
    // nanosecond count (about 9.22e18); an uncapped limit could overflow the deadline.
    constexpr std::int64_t century = 100LL * 366 * 24 * 3600 * 1000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(milliseconds, century));
    moved_.wait_until(lock, deadline, [this] { return pending_.empty(); });
    return pending_;
  }
  // Each finished move wakes this loop, which logs what is left and waits again, so a spurious
  // wake-up does no harm.
  while (!pending_.empty()) {
    VEXO_ROUTER_INFO("waiting for endpoints to finish up: ep left: %d\n", static_cast<int>(pending_.size()));
    for (const std::shared_ptr<endpoint_base>& moving : pending_) {
      VEXO_ROUTER_INFO(" pending endpoint to finish up: %s\n", moving->name().c_str());
    }
    moved_.wait(lock);
    VEXO_ROUTER_INFO("woke up from waiting for endpoints to finish up: ep left: %d\n", static_cast<int>(pending_.size()));
  }
  VEXO_ROUTER_INFO("done waiting...\n");
  return pending_;
}

request::status endpoint_lifecycler_impl::when_done(std::function<void()> done) {
  const std::shared_ptr<endpoint_lifecycler> self = shared_from_this();
  // The job holds the lifecycler, so the caller may drop it; the wait has no limit, so the
  // callback runs only once the list is empty.
  util::dp_queue::enqueue_background([self, done = std::move(done)] {
    VEXO_ROUTER_INFO("lifecycler waiting on endpoints...\n");
    self->wait();
    VEXO_ROUTER_INFO("lifecycler done waiting on endpoints...\n");
    if (done) {
      VEXO_ROUTER_INFO("lifecycler invoking callback...\n");
      done();
    }
  });
  return caller_request_ ? caller_request_->pending_detached() : request::status::pending_detached;
}

}  // namespace vexo::router
