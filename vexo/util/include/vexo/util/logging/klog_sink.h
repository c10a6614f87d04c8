#pragma once
// The sink that hands lines to the process-wide logger manager under its channel name as the
// subsystem: info at level Info (3), warning at Warning (2), error at Error (1), each only when the
// manager's level admits it; other types are ignored. Any thread may call.

#include <string>

#include "vexo/util/logging/sink_interface.h"

namespace vexo::util::logging {

class klog_sink : public sink_interface {
 public:
  explicit klog_sink(std::string channel);
  ~klog_sink() override = default;

  void log_message(std::int32_t type, const std::string& text) override;
  bool is_enabled(std::int32_t type) const override;

  const std::string& channel() const { return channel_; }

 private:
  const std::string channel_;
};

}  // namespace vexo::util::logging
