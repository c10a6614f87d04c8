#pragma once
// The implementation of future_result. The mutex guards the result and the held requests; it is
// taken only to test, set or wait for the result, never while another lock is taken.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "vexo/router/future_result.h"

namespace vexo::router {

class future_result_impl final : public future_result {
 public:
  future_result_impl() = default;
  ~future_result_impl() override = default;

  std::shared_ptr<request> get() override;
  bool wait_for(std::int64_t milliseconds) override;
  bool ready() override;

  // Called by the first completion of one of the future's requests; later calls are refused.
  void set_result(const std::shared_ptr<request>& completed);
  // Resolves with a new SET request to the message's path, completed with code and text.
  void set_failure(const protocol::Message& message, std::int32_t code, const std::string& text);
  // Keeps a request alive as long as the future (one held back before the router started).
  void hold(std::shared_ptr<request> held);

 private:
  std::mutex mutex_;
  std::condition_variable resolved_;
  std::list<std::shared_ptr<request>> held_;
  std::shared_ptr<request> result_;
};

}  // namespace vexo::router
