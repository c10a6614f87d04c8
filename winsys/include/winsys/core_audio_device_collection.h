#pragma once
// The endpoints one enumeration found, in order. Immutable: any thread may call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "winsys/core_audio_types.h"

namespace winsys {

class audio_device;
struct core_audio_devices;

class audio_device_collection {
 public:
  audio_device_collection(std::shared_ptr<const core_audio_devices> devices,
                          std::vector<std::size_t> members);

  hresult get_count(std::uint32_t& count) const;
  // E_INVALIDARG for an index at or past the count.
  hresult item(std::uint32_t index, std::unique_ptr<audio_device>& device) const;

 private:
  std::shared_ptr<const core_audio_devices> devices_;
  std::vector<std::size_t> members_;
};

}  // namespace winsys
