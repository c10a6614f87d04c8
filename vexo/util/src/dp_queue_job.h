#pragma once
// One function of a dp_queue, run once by a worker of its queue. The id is a fresh random GUID as
// 32 lower-case hex digits. A standard exception that escapes the function is logged ("util",
// Error) and the job ends normally; anything else fails the job through the run loop.

#include <functional>

#include "ostrel/util/RunLoop.h"

namespace vexo::util {

class dp_queue_job : public ostrel::util::RunLoop::Job {
 public:
  explicit dp_queue_job(std::function<void()> function);
  ~dp_queue_job() override;

  void Execute(const std::atomic<bool>& done) override;

  // The job that the calling thread is running now, or null.
  static const dp_queue_job* running();

 private:
  const std::function<void()> function_;
};

}  // namespace vexo::util
