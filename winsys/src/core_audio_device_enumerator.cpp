/*
 * Loads the device file once, when an enumerator is created, and answers searches from that
 * snapshot. The collections and devices it hands out share the same list, so a later change to the
 * file shows only through a new enumerator. Creation needs COM initialised on the calling thread;
 * each call empties its output before anything can fail.
 */
#include "winsys/core_audio_device_enumerator.h"

#include <utility>
#include <vector>

#include "core_audio_machine.h"
#include "winsys/com.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_collection.h"
#include "winsys/debug_output.h"
#include "winsys/unicode.h"

namespace winsys {

audio_device_enumerator::audio_device_enumerator(std::shared_ptr<const core_audio_devices> devices)
    : devices_(std::move(devices)) {}

hresult audio_device_enumerator::enum_audio_endpoints(
    data_flow flow, std::uint32_t state_mask,
    std::unique_ptr<audio_device_collection>& collection) const {
  collection.reset();
  // Unknown state bits are an error, but a mask of 0 is valid and gives an empty collection.
  if ((flow != data_flow::render && flow != data_flow::capture && flow != data_flow::all) ||
      (state_mask & ~DEVICE_STATEMASK_ALL) != 0) {
    return E_INVALIDARG;
  }
  const hresult failure =
      injected_core_audio_failure(core_audio_call::enum_audio_endpoints, {}, nullptr);
  if (failure < 0) return failure;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < devices_->devices.size(); ++i) {
    const audio_device_description& device = devices_->devices[i];
    if ((flow == data_flow::all || device.flow == flow) && (device.state & state_mask) != 0) {
      // Indexes are kept in file order, which becomes the order of the collection's items.
      members.push_back(i);
    }
  }
  collection = std::make_unique<audio_device_collection>(devices_, std::move(members));
  return S_OK;
}

hresult audio_device_enumerator::get_device(std::u16string_view id,
                                            std::unique_ptr<audio_device>& device) const {
  device.reset();
  const hresult failure = injected_core_audio_failure(core_audio_call::get_device, id, nullptr);
  if (failure < 0) return failure;
  for (std::size_t i = 0; i < devices_->devices.size(); ++i) {
    // The state plays no part here: an unplugged or disabled device is found by its id too.
    if (same_endpoint_id(devices_->devices[i].id, id)) {
      device = std::make_unique<audio_device>(devices_, i);
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

hresult create_device_enumerator(std::unique_ptr<audio_device_enumerator>& enumerator) {
  enumerator.reset();
  if (com_state().com_count == 0) return CO_E_NOTINITIALIZED;
  const hresult failure =
      injected_core_audio_failure(core_audio_call::create_enumerator, {}, nullptr);
  if (failure < 0) return failure;
  std::shared_ptr<const core_audio_devices> devices;
  std::string reason;
  // A missing device file is no failure; it gives an enumerator without devices.
  const hresult result = load_core_audio_devices(core_audio_device_file(), devices, reason);
  if (result < 0) {
    const std::optional<std::u16string> line = utf8_to_utf16("audio devices: " + reason + "\n");
    // The fixed text stands in when the reason does not convert to UTF-16.
    output_debug_string(line ? line->c_str() : u"audio devices: the device file is not valid\n");
    return result;
  }
  enumerator = std::make_unique<audio_device_enumerator>(std::move(devices));
  return S_OK;
}

bool same_endpoint_id(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so "{AB" equals "{ab", while other characters have to match
    // exactly.
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace winsys
