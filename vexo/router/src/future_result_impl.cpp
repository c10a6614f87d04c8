/*
 * Keeps the first completed request it is given and wakes the threads waiting for it. get blocks
 * without a limit, while wait_for and ready only report whether a result is there. The result is
 * never replaced once set.
 */
#include "future_result_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "request_impl.h"
#include "vexo/router/log.h"

namespace vexo::router {

std::shared_ptr<request> future_result_impl::get() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a result set earlier returns at once.
  resolved_.wait(lock, [this] { return result_ != nullptr; });
  return result_;
}

bool future_result_impl::wait_for(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Zero or less only polls, which is what ready relies on.
  if (result_ || milliseconds <= 0) return result_ != nullptr;
  // A limit past the clock's range would overflow into the past: a century is for ever.
  constexpr std::int64_t century = 100LL * 366 * 24 * 3600 * 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(milliseconds, century));
  return resolved_.wait_until(lock, deadline, [this] { return result_ != nullptr; });
}

bool future_result_impl::ready() { return wait_for(0); }

void future_result_impl::set_result(const std::shared_ptr<request>& completed) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The first result wins; a later one falls through to the warning, logged after the mutex is
    // released.
    if (!result_) {
      result_ = completed;
      resolved_.notify_all();
      return;
    }
  }
  VEXO_ROUTER_WARNING("trying to set result to a future_result twice - are you trying to get results from BROADCASTs?\n");
}

void future_result_impl::set_failure(const protocol::Message& message, std::int32_t code, const std::string& text) {
  auto failed = std::make_shared<request_impl>(message.path(), request_handler(), completion_callback());
  // Attached before completing, so the completion can find the future; this future must already be
  // owned by a shared_ptr.
  failed->set_future(std::static_pointer_cast<future_result_impl>(shared_from_this()));
  failed->complete(code, text);
}

void future_result_impl::hold(std::shared_ptr<request> held) {
  std::lock_guard<std::mutex> guard(mutex_);
  held_.push_back(std::move(held));
}

}  // namespace vexo::router
