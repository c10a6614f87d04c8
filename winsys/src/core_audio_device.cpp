/*
 * Stands for one audio endpoint as an index into a shared, constant device list, which it keeps
 * alive. Both methods empty their output first and ask for an injected failure before doing the
 * work, so a failed call leaves nothing behind.
 */
#include "winsys/core_audio_device.h"

#include <utility>

#include "core_audio_machine.h"
#include "winsys/core_audio_property_store.h"

namespace winsys {

// The index is not checked here or later: it has to lie within the list.
audio_device::audio_device(std::shared_ptr<const core_audio_devices> devices, std::size_t index)
    : devices_(std::move(devices)), index_(index) {}

hresult audio_device::get_id(std::u16string& id) const {
  id.clear();
  const std::u16string& own = devices_->devices[index_].id;
  const hresult failure = injected_core_audio_failure(core_audio_call::get_id, own, nullptr);
  if (failure < 0) return failure;
  id = own;
  return S_OK;
}

hresult audio_device::open_property_store(store_access access,
                                          std::unique_ptr<property_store>& store) const {
  store.reset();
  // Bad arguments are refused before an injected failure is looked up.
  if (access != store_access::read && access != store_access::write &&
      access != store_access::read_write) {
    return E_INVALIDARG;
  }
  const audio_device_description& device = devices_->devices[index_];
  const hresult failure =
      injected_core_audio_failure(core_audio_call::open_property_store, device.id, nullptr);
  if (failure < 0) return failure;
  store = std::make_unique<property_store>(devices_, device.id, device.properties, access);
  return S_OK;
}

}  // namespace winsys
