#pragma once
// The implementation of message_queue. Its lock guards every field but the router and the
// started flag (an atomic); handlers run, requests complete and pushers wait for flow control
// with no lock of the queue held. At most one processing loop runs at a time (the processing
// flag), so requests start strictly in push order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vexo/router/message_queue.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/rw_lock_guard.h"

namespace vexo::router {

class request_impl;
class router_impl;

class message_queue_impl : public message_queue {
 public:
  // The flow-control generator's seed, so that every run draws the same delays.
  static constexpr std::uint32_t flow_control_seed = 19780503;

  // What a push did: whether it asked the router for a processing job, and how long its pusher
  // must wait for flow control once every lock is released.
  struct push_outcome {
    bool job_requested = false;
    std::uint64_t delay_ms = 0;
  };

  message_queue_impl(std::weak_ptr<router_impl> router, std::string name);
  // Cancels what the queue still holds, then unregisters its routes.
  ~message_queue_impl() override;

  std::uint32_t register_handler(verb verb, const std::string& path, request_handler handler,
                                 payload_prototype prototype) override;
  void unregister_endpoint(std::uint32_t token) override;
  bool set_payload_type(std::uint32_t token, payload_prototype prototype) override;
  protocol::RegistrationTokens tokens() const override;
  void unregister_all() override;
  std::string name() const override { return name_; }
  void wait_until_idle() override;
  std::list<std::shared_ptr<request>> pending_requests() const override;
  std::list<std::shared_ptr<request>> active_requests() const override;
  void start(bool flow_control) override;
  bool stop() override;
  bool is_started() const override;

  // Queues the request and, after the queue's lock is released, waits for flow control; true
  // when it asked for a processing job.
  bool push_request(const std::shared_ptr<request_impl>& request);
  // Queues the request; the caller waits for flow control (wait_for_flow_control) once it holds
  // no lock. A request whose sender never waits gets no delay.
  push_outcome enqueue_request(const std::shared_ptr<request_impl>& request);
  static void wait_for_flow_control(std::uint64_t delay_ms);

  // The request completed: forget it, and ask for a processing job when requests wait.
  void finalize_request(const std::shared_ptr<request>& request);
  // The processing loop, on a worker of the router's job queue.
  void process_requests();
  // Completes the requests of the registration with CANCELLED "endpoint was unregistered.".
  void cancel_requests(std::uint32_t token);
  // Completes every request still queued, current or in flight with CANCELLED and the text.
  void cancel_all(const std::string& text);

  std::int32_t flow_control() const;

 private:
  // Asks the router for a processing job; where names the caller in the error line.
  void _request_processing(const char* missing_router_line);
  // Moves the requests whose token matches (all, for select_all) out of the lists, in order.
  std::vector<std::shared_ptr<request>> _take(bool select_all, std::uint32_t token);
  static void _cancel(const std::vector<std::shared_ptr<request>>& requests, const std::string& text);
  request::status _handle(const std::shared_ptr<request>& request, const request_handler& handler);

  mutable util::rw_lock lock_;
  const std::weak_ptr<router_impl> router_;
  const std::string name_;
  std::int32_t flow_control_ = 1;
  std::shared_ptr<request> current_;
  std::deque<std::shared_ptr<request>> pending_;
  std::vector<std::shared_ptr<request>> in_flight_;
  bool processing_ = false;
  std::atomic<bool> started_{true};
  // Tokens grow with each registration: this order is the order of registration.
  std::set<std::uint32_t> tokens_;
  std::ranlux24_base random_{flow_control_seed};
};

}  // namespace vexo::router
