#pragma once
// The acoustics values that were written but whose change notice did not reach their device, per
// endpoint id, so that a request finding such a value unchanged tells the device again instead of
// taking the value as delivered. Bounded, because endpoint ids come from clients: at most
// max_devices ids are remembered; a failed notice of a further device is not remembered and is
// logged once until there is room again. Not locked: its owner's writer lock guards every call.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "audio_registry.h"

namespace vexo::driver_registry {

class undelivered_notices {
 public:
  static constexpr std::size_t max_devices = 64;

  // Whether the device has yet to hear of the value.
  bool pending(const std::u16string& endpoint_id, const std::string& value_name) const;
  // Takes the outcome of a write or of a repeated notice: a notice that failed is remembered, one
  // that arrived is forgotten; a failed write changed nothing the device should hear of.
  void record(const std::u16string& endpoint_id, const std::string& value_name, write_result result);

 private:
  std::map<std::u16string, std::set<std::string>> values_;
  bool full_logged_ = false;
};

}  // namespace vexo::driver_registry
