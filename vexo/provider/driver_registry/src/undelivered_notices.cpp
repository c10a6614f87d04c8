/*
 * Keeps a set of value names per endpoint id and updates it from write outcomes. A failed notice
 * adds the name, a completed write removes it, and an id whose set becomes empty is erased, so the
 * number of ids measures the room left.
 */
#include "undelivered_notices.h"

#include "log.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {

bool undelivered_notices::pending(const std::u16string& endpoint_id, const std::string& value_name) const {
  const auto found = values_.find(endpoint_id);
  return found != values_.end() && found->second.count(value_name) != 0;
}

void undelivered_notices::record(const std::u16string& endpoint_id, const std::string& value_name,
                                 write_result result) {
  if (result == write_result::done) {
    const auto found = values_.find(endpoint_id);
    if (found == values_.end()) return;
    found->second.erase(value_name);
    if (found->second.empty()) values_.erase(found);
    if (values_.size() < max_devices) full_logged_ = false;
    return;
  }
  if (result != write_result::notice_failed) return;
  // The limit applies to new ids only: with 64 remembered, a further value of a known id is still
  // stored, while a 65th id is turned away.
  if (values_.count(endpoint_id) == 0 && values_.size() >= max_devices) {
    if (!full_logged_) {
      full_logged_ = true;
      VEXO_DRIVER_REGISTRY_LOG_ERROR("Too many devices with change notices not delivered; %s of %s is not retried\n",
                                     value_name.c_str(), winsys::utf16_to_utf8(endpoint_id).c_str());
    }
    return;
  }
  values_[endpoint_id].insert(value_name);
}

}  // namespace vexo::driver_registry
