#pragma once
// The system's audio device enumerator, in place of the one the component runtime creates. It
// sees the devices of the machine's device file (winsys/core_audio_device_file.h) as they were
// when it was created; the devices, collections and stores it hands out share that view and
// may outlive it. Immutable: any thread may call.

#include <cstdint>
#include <memory>
#include <string_view>

#include "winsys/core_audio_types.h"

namespace winsys {

class audio_device;
class audio_device_collection;
struct core_audio_devices;

class audio_device_enumerator {
 public:
  explicit audio_device_enumerator(std::shared_ptr<const core_audio_devices> devices);

  // The endpoints of `flow` (render, capture or all) whose state is in `state_mask`, in the
  // file's order. E_INVALIDARG for another flow or a mask outside DEVICE_STATEMASK_ALL.
  hresult enum_audio_endpoints(data_flow flow, std::uint32_t state_mask,
                               std::unique_ptr<audio_device_collection>& collection) const;

  // The endpoint with this id, in any state; ids are compared ignoring the case of ASCII
  // letters. E_NOTFOUND for an id that names none.
  hresult get_device(std::u16string_view id, std::unique_ptr<audio_device>& device) const;

 private:
  std::shared_ptr<const core_audio_devices> devices_;
};

// Creates an enumerator over the current machine root's device file. The calling thread must
// have entered COM (winsys/com.h), else CO_E_NOTINITIALIZED. A device file that cannot be read
// or is not valid gives the Windows code as a result (0x8007000D for an invalid file) and
// writes the reason to the debugger output.
hresult create_device_enumerator(std::unique_ptr<audio_device_enumerator>& enumerator);

}  // namespace winsys
