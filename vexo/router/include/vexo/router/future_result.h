#pragma once
// The answer to a message sent without a completion callback: resolved by the first of its
// requests to complete (later completions are refused with a warning), or at once with a failure
// when the message cannot be routed. Any number of threads may wait; resolution happens on the
// completing thread.

#include <cstdint>
#include <memory>

#include "vexo/router/request.h"
#include "vexo/util/shared_object.h"

namespace vexo::router {

class future_result : public util::shared_object<future_result> {
 public:
  ~future_result() override = default;

  // The completed request; waits without a limit.
  virtual std::shared_ptr<request> get() = 0;
  // Waits at most the milliseconds (0 or less: not at all); true when resolved.
  virtual bool wait_for(std::int64_t milliseconds) = 0;
  virtual bool ready() = 0;
};

}  // namespace vexo::router
