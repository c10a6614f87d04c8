/*
 * Keeps requests in push order and has jobs of the router run their handlers one at a time. A push
 * adds to pending_ and asks for a job when the queue was idle; process_requests then moves the
 * front request to current_ and in_flight_ and calls its handler. A handler that returns
 * pending_detached frees current_ for the next request, while any other unfinished one holds the
 * rest back until finalize_request clears it. Cancelling takes requests out of the lists under the
 * lock and completes them after its release.
 */
#include "message_queue_impl.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "current_router.h"
#include "request_impl.h"
#include "router_impl.h"
#include "vexo/router/log.h"

namespace vexo::router {

namespace {

using protocol::Result;
using util::logging::info;

}  // namespace

message_queue_impl::message_queue_impl(std::weak_ptr<router_impl> router, std::string name)
    : router_(std::move(router)), name_(std::move(name)) {}

message_queue_impl::~message_queue_impl() {
  // Nobody can serve these any more; their senders still get an answer.
  cancel_all(unregistered_text);
  unregister_all();
}

std::uint32_t message_queue_impl::register_handler(verb verb, const std::string& path, request_handler handler,
                                                   payload_prototype prototype) {
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    VEXO_ROUTER_ERROR("Router instance has disappeared in message_queue_impl::register_handler()!\n");
    return 0;
  }
  // shared_from_this needs a queue already owned by a shared_ptr, so its constructor cannot
  // register routes. A token of 0 means failure and is not recorded.
  const std::uint32_t token =
      router->register_handler(std::static_pointer_cast<message_queue_impl>(shared_from_this()), verb, path,
                               std::move(handler), std::move(prototype));
  if (token != 0) {
    util::writer_lock_guard guard(lock_);
    tokens_.insert(token);
    VEXO_ROUTER_INFO("Successfully registered for subscription path : %s \n", path.c_str());
  }
  return token;
}

void message_queue_impl::unregister_endpoint(std::uint32_t token) {
  if (token == 0) return;
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    VEXO_ROUTER_ERROR("Router instance has disappeared in message_queue_impl::unregister_endpoint()!\n");
    return;
  }
  router->unregister_token(token);
  util::writer_lock_guard guard(lock_);
  tokens_.erase(token);
}

// Accepts only tokens this queue registered. The check's lock ends with its block, so the router
// is called without it; false covers an unknown token, a vanished router and the router's own
// refusal alike.
bool message_queue_impl::set_payload_type(std::uint32_t token, payload_prototype prototype) {
  {
    util::reader_lock_guard guard(lock_);
    if (tokens_.count(token) == 0) return false;
  }
  const std::shared_ptr<router_impl> router = router_.lock();
  return router && router->set_payload_type(token, std::move(prototype));
}

protocol::RegistrationTokens message_queue_impl::tokens() const {
  protocol::RegistrationTokens listed;
  util::reader_lock_guard guard(lock_);
  for (const std::uint32_t token : tokens_) listed.add_tokens(token);
  return listed;
}

void message_queue_impl::unregister_all() {
  std::set<std::uint32_t> taken;
  {
    util::writer_lock_guard guard(lock_);
    // Taking the whole set in one step keeps lock_ out of the router calls below and leaves a
    // second call nothing to do.
    taken.swap(tokens_);
  }
  if (taken.empty()) return;
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    VEXO_ROUTER_ERROR("Router instance has disappeared in message_queue_impl::unregister_all()!\n");
    return;
  }
  for (const std::uint32_t token : taken) router->unregister_token(token);
}

// Polls without a time limit. The sleep comes before the lock is taken, so workers can get on with
// the queue. A handler run by this queue must not call it: processing_ stays true until that
// handler returns, so the wait would never end.
void message_queue_impl::wait_until_idle() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    util::reader_lock_guard guard(lock_);
    if (!current_ && !processing_ && in_flight_.empty() && pending_.empty()) return;
  }
}

std::list<std::shared_ptr<request>> message_queue_impl::pending_requests() const {
  util::reader_lock_guard guard(lock_);
  return std::list<std::shared_ptr<request>>(pending_.begin(), pending_.end());
}

std::list<std::shared_ptr<request>> message_queue_impl::active_requests() const {
  util::reader_lock_guard guard(lock_);
  return std::list<std::shared_ptr<request>>(in_flight_.begin(), in_flight_.end());
}

void message_queue_impl::start(bool flow_control) {
  {
    util::writer_lock_guard guard(lock_);
    // started_ begins as true, so start has an effect only after a stop; a repeated start changes
    // neither the flow-control setting nor the generator.
    if (started_.load()) return;
    started_.store(true);
    flow_control_ = flow_control ? 1 : 0;
    random_.seed(flow_control_seed);
  }
  _request_processing("Router has dissapeared in message_queue_impl::start()!\n");
}

bool message_queue_impl::stop() { return started_.exchange(false); }

bool message_queue_impl::is_started() const { return started_.load(); }

std::int32_t message_queue_impl::flow_control() const {
  util::reader_lock_guard guard(lock_);
  return flow_control_;
}

bool message_queue_impl::push_request(const std::shared_ptr<request_impl>& request) {
  const push_outcome outcome = enqueue_request(request);
  wait_for_flow_control(outcome.delay_ms);
  return outcome.job_requested;
}

message_queue_impl::push_outcome message_queue_impl::enqueue_request(const std::shared_ptr<request_impl>& pushed) {
  // Set before the request enters pending_, where another thread can pick it up or cancel it.
  pushed->set_queue(std::static_pointer_cast<message_queue_impl>(shared_from_this()));
  push_outcome outcome;
  const bool logging = log().enabled(info);
  {
    util::writer_lock_guard guard(lock_);
    // Counted before the push. With 5 waiting the delay is the draw modulo 5, hence 0 to 4
    // milliseconds; with 1 waiting it is 0, so a real delay needs at least 2 waiting requests.
    const std::size_t waiting = pending_.size();
    // A pusher that serves many clients is never slowed; its clients are held back where it
    // reads from them.
    if (flow_control_ == 1 && waiting != 0 && !pushed->options().never_wait) {
      // Back-pressure: a busy queue costs its pusher 0 to waiting-1 milliseconds.
      outcome.delay_ms = static_cast<std::uint64_t>(random_()) % waiting;
      if (outcome.delay_ms != 0 && logging) {
        log(info, util::string_format("Flow control %s has %d items, waiting %d milliseconds\n", name_.c_str(),
                                      static_cast<int>(waiting), static_cast<int>(outcome.delay_ms)));
      }
    }
    if (logging) {
      log(info, util::string_format("pushing request %s onto %s\n", pushed->to_string().c_str(), name_.c_str()));
    }
    pending_.push_back(pushed);
    // A job is requested only when the queue goes from idle to busy; otherwise this request is
    // left to the running loop or to finalize_request. The delay already drawn still goes back to
    // the caller.
    if (pending_.size() > 1 || processing_ || current_) {
      if (logging) {
        log(info, util::string_format(" processing is active for %s:\n", name_.c_str()));
        for (const std::shared_ptr<request>& flying : in_flight_) {
          log(info, util::string_format("  pending %s\n", flying->to_string().c_str()));
        }
        if (current_) log(info, util::string_format("  current %s\n", current_->to_string().c_str()));
      }
      return outcome;
    }
    if (logging) log(info, util::string_format(" starting new processing job for %s\n", name_.c_str()));
  }
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    VEXO_ROUTER_ERROR("Router has dissapeard in message_queue_impl::push_request()!\n");
    return outcome;
  }
  router->start_processing(std::static_pointer_cast<message_queue_impl>(shared_from_this()));
  outcome.job_requested = true;
  return outcome;
}

void message_queue_impl::wait_for_flow_control(std::uint64_t delay_ms) {
  if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

void message_queue_impl::finalize_request(const std::shared_ptr<request>& request) {
  bool restart = false;
  {
    util::writer_lock_guard guard(lock_);
    VEXO_ROUTER_INFO("Q(%s): finalized %s\n", name_.c_str(), request->to_string().c_str());
    in_flight_.erase(std::remove(in_flight_.begin(), in_flight_.end(), request), in_flight_.end());
    if (current_ == request) current_.reset();
    // While processing_ is set, the running loop sees the cleared current_ on its next pass;
    // otherwise a new job must serve what waits. If a detached request ends while another is still
    // current, that job finds current_ set and returns at once.
    if (!pending_.empty() && !processing_) {
      VEXO_ROUTER_INFO("Q(%s): queue not empty and not being serviced... requesting new thread...\n", name_.c_str());
      restart = true;
    }
  }
  if (restart) _request_processing("Router has disappeared in message_queue_impl::finalize_request()!\n");
}

void message_queue_impl::process_requests() {
  bool first_pass = true;
  for (;;) {
    std::shared_ptr<request> next;
    {
      util::writer_lock_guard guard(lock_);
      // Only the first pass claims processing_; later passes already own it. Claiming under lock_
      // keeps a second loop from starting requests out of order.
      if (first_pass) {
        if (processing_) return;  // another loop serves the queue
        processing_ = true;
        first_pass = false;
      }
      // current_ is still set when the last handler neither completed nor detached its request.
      // This test and the clearing of processing_ share one lock, so finalize_request either comes
      // before and lets the loop go on, or comes after, sees the flag down and asks for a job.
      if (current_ || pending_.empty()) {
        VEXO_ROUTER_INFO("finished processing requests on queue '%s'\n", name_.c_str());
        processing_ = false;
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
      // Completed before its turn (by a timeout, a cancel, or a peer's frame that carried a
      // result already): no completion will finalize it again, so as the current request it
      // would hold the queue for ever. Its handler could only be refused.
      if (next->is_completed()) {
        VEXO_ROUTER_INFO("Q(%s): dropped %s: it was completed before its turn\n", name_.c_str(),
                         next->to_string().c_str());
        continue;
      }
      // current_ holds back the next request; in_flight_ keeps this one reachable until
      // finalize_request or _take removes it. With A and B pending and A detaching, current_ is
      // empty again, in_flight_ holds A, and B starts before A is answered.
      current_ = next;
      in_flight_.push_back(next);
    }
    const request_handler handler = next->handler();
    if (!handler) {
      VEXO_ROUTER_ERROR("Q(%s): De-queued a request (%s), but it doesn't have a handler!\n", name_.c_str(),
                        next->to_string().c_str());
      continue;
    }
    VEXO_ROUTER_INFO("Q(%s): handling %s\n", name_.c_str(), next->to_string().c_str());
    const request::status status = _handle(next, handler);
    VEXO_ROUTER_INFO("Q(%s): handled  %s\n", name_.c_str(), next->to_string().c_str());
    if (status == request::status::pending_detached) {
      util::writer_lock_guard guard(lock_);
      // Another thread may have finalized the request by now, so current_ is cleared only if it
      // still names it.
      if (current_ == next) current_.reset();
    }
  }
}

request::status message_queue_impl::_handle(const std::shared_ptr<request>& request, const request_handler& handler) {
  try {
    return handler(request);
  } catch (const request_unpack_exception& e) {
    // Treated as a bad argument from the sender: unlike the cases below, it is not reported to the
    // router.
    return request->complete(Result::INVALID_ARG, e.what());
  } catch (const std::exception& e) {
    const std::string type = exception_type_name(e);
    const std::string text = type + ", " + e.what();
    VEXO_ROUTER_ERROR("message handler raised exception: %s\n", text.c_str());
    if (const std::shared_ptr<router_impl> router = router_.lock()) {
      router->report_exception({"router message handler", type,
                                util::string_format("message handler for %s raised an exception: %s",
                                                    request->to_string().c_str(), e.what())});
    }
    return request->complete(Result::FAULTED, text);
  } catch (...) {
    VEXO_ROUTER_ERROR("message handler raised and unknown exception!\n");
    if (const std::shared_ptr<router_impl> router = router_.lock()) {
      router->report_exception({"router message handler", "unknown",
                                util::string_format("message handler for %s raised an unknown exception",
                                                    request->to_string().c_str())});
    }
    return request->complete(Result::FAULTED, "Handler raised an unknown exception.");
  }
}

std::vector<std::shared_ptr<request>> message_queue_impl::_take(bool select_all, std::uint32_t token) {
  std::vector<std::shared_ptr<request>> taken;
  util::writer_lock_guard guard(lock_);
  const auto selected = [&](const std::shared_ptr<request>& candidate) {
    return select_all || candidate->token() == token;
  };
  // Pending first, then in flight, each in order; the others keep their places.
  std::deque<std::shared_ptr<request>> kept;
  // With token 3 and pending tokens 3, 5, 3, the first and third are taken and kept holds the 5.
  for (std::shared_ptr<request>& queued : pending_) {
    if (selected(queued)) {
      taken.push_back(std::move(queued));
    } else {
      kept.push_back(std::move(queued));
    }
  }
  pending_.swap(kept);
  std::vector<std::shared_ptr<request>> flying;
  // current_ is left alone: its request is in in_flight_ too, so it is selected like the others,
  // and finalize_request clears the pointer.
  for (std::shared_ptr<request>& started : in_flight_) {
    if (selected(started)) {
      taken.push_back(started);
    } else {
      flying.push_back(std::move(started));
    }
  }
  in_flight_.swap(flying);
  return taken;
}

void message_queue_impl::_cancel(const std::vector<std::shared_ptr<request>>& requests, const std::string& text) {
  for (const std::shared_ptr<request>& cancelled : requests) cancelled->complete(Result::CANCELLED, text);
}

void message_queue_impl::cancel_requests(std::uint32_t token) { _cancel(_take(false, token), unregistered_text); }

// The token is ignored when select_all is true. As _take empties pending_ before the first
// completion, finalize_request asks for no new job unless something was pushed meanwhile.
void message_queue_impl::cancel_all(const std::string& text) { _cancel(_take(true, 0), text); }

void message_queue_impl::_request_processing(const char* missing_router_line) {
  const std::shared_ptr<router_impl> router = router_.lock();
  if (!router) {
    VEXO_ROUTER_ERROR("%s", missing_router_line);
    return;
  }
  router->start_processing(std::static_pointer_cast<message_queue_impl>(shared_from_this()));
}

}  // namespace vexo::router
