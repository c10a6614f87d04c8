#pragma once
// An endpoint of the local router that stands in for endpoints living behind another process's
// API server (127.0.0.1, a port of [first_port, last_port], protobuf in binary frames). It takes
// over the routes of local instances of those endpoints' classes (harvest_routes), forwards every
// request on them with a sequence number of its own as msg_id, completes it from the remote
// reply, subscribes to the remote broadcasts and re-broadcasts them locally. Requests made before
// the remote site greets wait at most 60 seconds; then, or when the link closes with them
// written, they are completed UNREACHABLE.
// Threads: harvest before the router starts; handlers on the router's workers; the link's events
// on the client's thread; the expiry on the timer pool and the background queue. The state lock
// guards the link state, the sequence, the written and the waiting requests. The destructor
// waits for the timer's work; what still waits is cancelled with the endpoint's queue.
//
//   auto proxy = vexo::router::make_websocket_proxy(9100, 9109);
//   proxy->harvest_routes(std::make_unique<updates_endpoint>());
//   vexo::router::router::register_endpoint(std::move(proxy));

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/util/Timer.h"
#include "vexo/router/endpoint_proxy.h"
#include "vexo/util/reference_counter.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/websocket_client.h"

namespace vexo::router {

class endpoint_websocket_proxy : public endpoint_proxy, public ostrel::util::Timer::Callback {
 public:
  using clock = std::chrono::steady_clock;
  // The proxy's time; tests give their own.
  using clock_function = std::function<clock::time_point()>;
  // How long a request waits for the remote site's greeting.
  static constexpr std::chrono::seconds queue_limit{60};

  endpoint_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port, clock_function now = clock::now);
  ~endpoint_websocket_proxy() override;

  // Records every route the endpoint registers in its register_routes, then destroys it.
  void harvest_routes(std::unique_ptr<endpoint_base> endpoint) override;
  // Records one route; a verb and path recorded before keep their first prototype.
  void add_route(verb verb, const std::string& path, payload_prototype prototype);

  // Declares the harvested broadcasts and serves every other harvested route.
  void register_routes() override;
  // Starts (stops) the link; the request succeeds whether or not the remote site answers.
  request::status start(const std::shared_ptr<request>& request) override;
  request::status stop(const std::shared_ptr<request>& request) override;

  // The expiry of waiting requests.
  void Alarm(ostrel::util::Timer& timer) override;

  // The link's events as the client reports them, on its thread.
  void on_open();
  void on_message(const std::string& payload);
  void on_close();
  void on_fail();

 private:
  struct waiting {
    clock::time_point deadline;
    std::shared_ptr<vexo::router::request> waiter;
  };

  request::status on_request(const std::shared_ptr<request>& request);
  // The callers of these three hold the writer side of the state lock.
  bool try_send(const std::shared_ptr<request>& request);
  void queue_message(const std::shared_ptr<request>& request);
  void arm_timer();
  // The remote site's greeting and replies, with the state lock held.
  void on_greeting(const protocol::Message& greeting);
  void on_reply(const protocol::Message& reply);

  const clock_function now_;
  std::map<std::pair<std::int32_t, std::string>, payload_prototype> harvested_routes_;
  util::reference_counter dispatches_;
  util::rw_lock state_lock_;
  std::string remote_origin_;
  bool connected_ = false;
  std::map<std::uint64_t, std::shared_ptr<request>> in_flight_;
  std::uint64_t sequence_ = 0;
  std::deque<waiting> queued_;
  // Null once the destructor took it.
  std::unique_ptr<ostrel::util::Timer> timer_;
  util::websocket_client client_;
};

std::unique_ptr<endpoint_websocket_proxy> make_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port);

}  // namespace vexo::router
