#pragma once
// The implementation of endpoint_lifecycler. Its mutex guards the list of endpoints still moving;
// it is never held while an endpoint's lock is taken or a request is pushed.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "vexo/router/endpoint_lifecycler.h"

namespace vexo::router {

class endpoint_lifecycler_impl final : public endpoint_lifecycler {
 public:
  explicit endpoint_lifecycler_impl(std::shared_ptr<request> caller_request);
  ~endpoint_lifecycler_impl() override;

  void start(const std::shared_ptr<endpoint_base>& endpoint) override;
  void stop(const std::shared_ptr<endpoint_base>& endpoint) override;
  void wait() override;
  endpoint_list wait_for(std::int64_t milliseconds) override;
  request::status when_done(std::function<void()> done) override;

 private:
  // Sends the endpoint its life-cycle request once the endpoint has agreed to move.
  void _send(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
  // The endpoint's request completed: it leaves the list.
  void _moved(const std::shared_ptr<endpoint_base>& endpoint);

  const std::shared_ptr<request> caller_request_;
  std::mutex mutex_;
  std::condition_variable moved_;
  endpoint_list pending_;
};

}  // namespace vexo::router
