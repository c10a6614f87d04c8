#pragma once
// A logger forwards finished lines to the sink it was given, while that sink still exists, and
// drops them otherwise. Any thread may log, ask enabled or replace the sink at any time; lines are
// written on the calling thread, nothing is buffered.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/util/SpinRWLock.h"
#include "vexo/util/logging/sink_interface.h"

namespace vexo::util::logging {

class logger {
 public:
  logger() = default;
  virtual ~logger() = default;
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // An empty pointer leaves the logger without a sink.
  void set_sink(std::weak_ptr<sink_interface> sink);

  // True when a sink exists and would write a line of the type.
  bool enabled(std::int32_t type) const;
  void log(std::int32_t type, const std::string& text) const;
  // At info.
  void log(const std::string& text) const;

 private:
  std::shared_ptr<sink_interface> _sink() const;

  // Set while a sink was given: without one, a line costs a single load.
  std::atomic<bool> has_sink_{false};
  mutable ostrel::util::SpinRWLock lock_;  // guards sink_
  std::weak_ptr<sink_interface> sink_;
};

}  // namespace vexo::util::logging
