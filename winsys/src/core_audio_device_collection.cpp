/*
 * Holds the result of an endpoint search as indexes into the shared device list, and makes a
 * device object only when an item is asked for. Every device it gives out shares that list.
 */
#include "winsys/core_audio_device_collection.h"

#include <utility>

#include "core_audio_machine.h"
#include "winsys/core_audio_device.h"

namespace winsys {

audio_device_collection::audio_device_collection(std::shared_ptr<const core_audio_devices> devices,
                                                 std::vector<std::size_t> members)
    : devices_(std::move(devices)), members_(std::move(members)) {}

hresult audio_device_collection::get_count(std::uint32_t& count) const {
  count = 0;
  const hresult failure = injected_core_audio_failure(core_audio_call::get_count, {}, nullptr);
  if (failure < 0) return failure;
  count = static_cast<std::uint32_t>(members_.size());
  return S_OK;
}

hresult audio_device_collection::item(std::uint32_t index,
                                      std::unique_ptr<audio_device>& device) const {
  device.reset();
  if (index >= members_.size()) return E_INVALIDARG;
  // Translates a place in the collection to one in the full list: with members {0, 2}, item 1 is
  // device 2. The failure lookup needs that device's id, so the range test comes first.
  const std::size_t member = members_[index];
  const hresult failure =
      injected_core_audio_failure(core_audio_call::item, devices_->devices[member].id, nullptr);
  if (failure < 0) return failure;
  device = std::make_unique<audio_device>(devices_, member);
  return S_OK;
}

}  // namespace winsys
