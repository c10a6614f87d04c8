#pragma once
// A generic_timer fixed to one shot, not started at construction: each start fires the callback
// once more, an interval later. Threading as generic_timer.

#include "vexo/util/generic_timer.h"

namespace vexo::util {

class single_shot_timer : public generic_timer {
 public:
  single_shot_timer(std::int64_t interval_ms, callback function)
      : generic_timer(interval_ms, std::move(function), false, true) {}
  ~single_shot_timer() override = default;
};

}  // namespace vexo::util
