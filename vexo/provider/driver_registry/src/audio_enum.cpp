/*
 * Finds one active audio endpoint by walking the system's device collection and opens its property
 * store for reading and writing. Init has to succeed first: it enters COM and then creates the
 * enumerator that the lookup depends on. Without an enumerator the lookup gives no store. Failures
 * come back as a result code or an empty pointer and are mostly traced with the step that failed.
 */
#include "audio_enum.h"

#include "audio_trace.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_collection.h"

namespace vexo::driver_registry {
namespace {
constexpr char init_name[] = "AudioEnum::Init";
constexpr char lookup_name[] = "AudioEnum::GetPropertyStoreByStringId";
}  // namespace

winsys::hresult AudioEnum::Init() {
  auto com = std::make_unique<com_scope>(winsys::COINIT_MULTITHREADED);
  if (com->result() < 0) {
    VEXO_AUDIO_TRACE(1, init_name, "code:0x%X, line:%d, FAIL CoInitializeEx(...)\n",
                     static_cast<unsigned>(com->result()), __LINE__);
    return com->result();
  }
  // COM is kept in the member before the enumerator is created, because the enumerator needs it
  // for as long as it lives.
  com_ = std::move(com);
  const winsys::hresult result = winsys::create_device_enumerator(enumerator_);
  // Stricter than a test for negative codes: a positive code also drops the enumerator. A caller
  // that only checks for a negative result then gets no store from the lookup.
  if (result != winsys::S_OK) {
    VEXO_AUDIO_TRACE(1, init_name, "code:0x%X, line:%d, FAIL CoCreateInstance(...)\n",
                     static_cast<unsigned>(result), __LINE__);
    enumerator_.reset();
  }
  return result;
}

std::unique_ptr<winsys::property_store> AudioEnum::GetPropertyStoreByStringId(const std::u16string& id) {
  if (!enumerator_) {
    VEXO_AUDIO_TRACE(1, lookup_name, "m_pEnumerator is null, line:%d\n", __LINE__);
    return nullptr;
  }
  std::unique_ptr<winsys::audio_device_collection> collection;
  const winsys::hresult listed =
      enumerator_->enum_audio_endpoints(winsys::data_flow::all, winsys::DEVICE_STATE_ACTIVE, collection);
  if (listed < 0) {
    VEXO_AUDIO_TRACE(1, lookup_name, "code:0x%X, line:%d, FAIL EnumAudioEndpoints(...)\n",
                     static_cast<unsigned>(listed), __LINE__);
    return nullptr;
  }
  if (!collection) {
    VEXO_AUDIO_TRACE(1, lookup_name, "pCollection is null, line:%d\n", __LINE__);
    return nullptr;
  }
  std::uint32_t count = 0;
  // When the count cannot be read, the loop does not run and the result is the same as for an id
  // that was not found.
  if (collection->get_count(count) < 0) count = 0;
  for (std::uint32_t index = 0; index < count; ++index) {
    std::unique_ptr<winsys::audio_device> device;
    const winsys::hresult taken = collection->item(index, device);
    if (taken < 0) {
      VEXO_AUDIO_TRACE(1, lookup_name, "code:0x%X, line:%d, FAIL Item(...)\n", static_cast<unsigned>(taken),
                       __LINE__);
      continue;
    }
    if (!device) {
      VEXO_AUDIO_TRACE(1, lookup_name, "pDevice is null, line:%d\n", __LINE__);
      continue;
    }
    std::u16string device_id;
    const winsys::hresult named = device->get_id(device_id);
    if (named < 0) {
      VEXO_AUDIO_TRACE(1, lookup_name, "code:0x%X, line:%d, FAIL GetId(...)\n", static_cast<unsigned>(named),
                       __LINE__);
      continue;
    }
    if (device_id != id) continue;
    std::unique_ptr<winsys::property_store> store;
    const winsys::hresult opened = device->open_property_store(winsys::store_access::read_write, store);
    // Once the id has matched, a failure ends the search, as no other endpoint can stand in for
    // this one.
    if (opened < 0 || !store) {
      VEXO_AUDIO_TRACE(1, lookup_name, "code:0x%X, line:%d, FAIL OpenPropertyStore(...)\n",
                       static_cast<unsigned>(opened), __LINE__);
      return nullptr;
    }
    return store;
  }
  return nullptr;
}

}  // namespace vexo::driver_registry
