#pragma once
// One audio endpoint. Immutable: any thread may call.

#include <cstddef>
#include <memory>
#include <string>

#include "winsys/core_audio_types.h"

namespace winsys {

class property_store;
struct core_audio_devices;

class audio_device {
 public:
  audio_device(std::shared_ptr<const core_audio_devices> devices, std::size_t index);

  // The endpoint id as the device file spells it.
  hresult get_id(std::u16string& id) const;

  // The endpoint's property store, holding the device's values as the enumerator saw them.
  // E_INVALIDARG for an access mode outside store_access.
  hresult open_property_store(store_access access, std::unique_ptr<property_store>& store) const;

 private:
  std::shared_ptr<const core_audio_devices> devices_;
  std::size_t index_;
};

}  // namespace winsys
