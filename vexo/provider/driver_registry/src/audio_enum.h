#pragma once
// The device enumerator wrapper of the change notices: finds an active audio endpoint by its id
// and opens its property store for reading and writing. Enters COM (multithreaded) in Init and
// leaves it when destroyed. Failures are traced, not thrown. One thread uses an object.

#include <memory>
#include <string>

#include "com_scope.h"
#include "winsys/core_audio_device_enumerator.h"
#include "winsys/core_audio_property_store.h"

namespace vexo::driver_registry {

class AudioEnum {
 public:
  AudioEnum() = default;
  virtual ~AudioEnum() = default;
  AudioEnum(const AudioEnum&) = delete;
  AudioEnum& operator=(const AudioEnum&) = delete;

  // Enters COM and creates the enumerator; the result of the step that failed, or of the creation.
  winsys::hresult Init();

  // The store of the active endpoint whose id equals `id` exactly, or none. A device the
  // enumeration cannot hand out is skipped, so one broken endpoint hides no other.
  std::unique_ptr<winsys::property_store> GetPropertyStoreByStringId(const std::u16string& id);

 private:
  // Declared first so it is destroyed last: COM is left after the enumerator is released.
  std::unique_ptr<com_scope> com_;
  std::unique_ptr<winsys::audio_device_enumerator> enumerator_;
};

}  // namespace vexo::driver_registry
