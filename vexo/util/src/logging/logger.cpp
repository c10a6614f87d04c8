/*
 * Hands messages to a sink it holds only weakly: a flag answers quickly when none was set, and
 * otherwise a strong reference keeps the sink alive for one call, made outside the lock.
 */
#include "vexo/util/logging/logger.h"

#include <utility>

namespace vexo::util::logging {

using ostrel::util::LockGuard;
using ostrel::util::SpinRWLock;

bool sink_interface::is_enabled(std::int32_t) const { return true; }

void logger::set_sink(std::weak_ptr<sink_interface> sink) {
  const bool present = !sink.expired();
  LockGuard<SpinRWLock> guard(lock_, false);
  sink_ = std::move(sink);
  // Stays true after the sink dies; lock() in _sink() then gives null and the message is dropped.
  has_sink_.store(present, std::memory_order_release);
}

std::shared_ptr<sink_interface> logger::_sink() const {
  if (!has_sink_.load(std::memory_order_acquire)) return nullptr;
  LockGuard<SpinRWLock> guard(lock_, true);
  return sink_.lock();
}

bool logger::enabled(std::int32_t type) const {
  const std::shared_ptr<sink_interface> sink = _sink();
  return sink && sink->is_enabled(type);
}

void logger::log(std::int32_t type, const std::string& text) const {
  if (const std::shared_ptr<sink_interface> sink = _sink()) sink->log_message(type, text);
}

void logger::log(const std::string& text) const { log(info, text); }

}  // namespace vexo::util::logging
