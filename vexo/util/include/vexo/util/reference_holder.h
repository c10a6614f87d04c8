#pragma once
// Keeps a reference_counter raised exactly as long as it lives: the constructor increments, the
// destructor decrements. The counter must outlive the holder. Usually shared through
// reference_counter::make_holder and captured by the callback it stands for.

#include "vexo/util/non_copyable.h"
#include "vexo/util/reference_counter.h"

namespace vexo::util {

class reference_holder : public non_copyable {
 public:
  explicit reference_holder(reference_counter& counter) : counter_(&counter) {
    counter_->increment();
  }
  ~reference_holder() override { counter_->decrement(); }

 private:
  reference_counter* const counter_;
};

}  // namespace vexo::util
