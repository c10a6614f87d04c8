/*
 * Goes through the active audio endpoints and deletes one registry value, the system-effects
 * switch, for those whose identifying text matches the maker's devices. Each endpoint's property
 * store supplies both the text for the match and the GUID that names the registry key. It is best
 * effort: an endpoint that cannot be read is passed over and nothing is reported to the caller.
 */
#include "vexo/driver_registry/repair_audio_sample_rates.h"

#include <memory>
#include <optional>
#include <string>

#include "com_scope.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_collection.h"
#include "winsys/core_audio_device_enumerator.h"
#include "winsys/core_audio_device_file.h"
#include "winsys/core_audio_property_store.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {
namespace {

// The text that identifies an endpoint's device.
constexpr winsys::property_key device_path_key{
    {0x83DA6326, 0x97A6, 0x4088, {0x94, 0x53, 0xA1, 0x92, 0x3F, 0x57, 0x3B, 0x29}}, 3};
constexpr std::size_t text_capacity = 260;
constexpr char disable_sysfx_value[] = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

// Changes only A to Z and leaves other characters as they are, so the result does not depend on a
// locale.
std::u16string lower_ascii(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

bool is_maker_device(const winsys::property_store& store) {
  winsys::prop_variant value;
  std::u16string text;
  if (store.get_value(device_path_key, value) < 0 ||
      winsys::prop_variant_to_string(value, text_capacity, text) != winsys::S_OK) {
    // Drops any partial text; an empty text contains neither marker, so an unreadable device
    // counts as not the maker's.
    text.clear();
  }
  text = lower_ascii(text);
  // Only the device's text is lowered, so maker_usb_vendor_id must itself be written in lower case
  // for the search to match.
  const std::u16string vendor = u"usb\\vid_" + winsys::utf8_to_utf16(maker_usb_vendor_id).value_or(u"");
  return text.find(u"qzaudio_") != std::u16string::npos && text.find(vendor) != std::u16string::npos;
}

// Deletes the switch under the endpoint's Render key; the GUID text comes from the device, so
// only a GUID names a key.
void delete_sysfx_switch(const winsys::property_store& store) {
  winsys::prop_variant value;
  if (store.get_value(winsys::PKEY_AudioEndpoint_GUID, value) < 0) return;
  const auto* text = std::get_if<std::u16string>(&value);
  if (text == nullptr) return;
  const std::string guid_text = winsys::utf16_to_utf8(*text);
  // Must precede the building of the key: a text with backslashes would otherwise lead to a
  // different key.
  if (!winsys::parse_guid(guid_text)) return;
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + guid_text +
                          "\\FxProperties";
  // The result is ignored, so a value that was already absent and a refused deletion both end
  // quietly.
  winsys::registry_delete_value(winsys::HKEY_LOCAL_MACHINE, key, disable_sysfx_value);
}

}  // namespace

void repair_audio_sample_rates() {
  // Declared first so that it is destroyed last, after the COM objects below are released. Its
  // result is not examined, as a thread already in another apartment mode can still create the
  // enumerator.
  const com_scope com(winsys::COINIT_APARTMENTTHREADED);
  std::unique_ptr<winsys::audio_device_enumerator> enumerator;
  if (winsys::create_device_enumerator(enumerator) != winsys::S_OK || !enumerator) return;
  std::unique_ptr<winsys::audio_device_collection> collection;
  std::uint32_t count = 0;
  if (enumerator->enum_audio_endpoints(winsys::data_flow::all, winsys::DEVICE_STATE_ACTIVE, collection) < 0 ||
      !collection || collection->get_count(count) < 0) {
    return;
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    std::unique_ptr<winsys::audio_device> device;
    // A device can vanish between the count and this call, so a failure skips one index and not
    // the rest.
    if (collection->item(index, device) < 0 || !device) continue;
    std::unique_ptr<winsys::property_store> store;
    if (device->open_property_store(winsys::store_access::read_write, store) < 0 || !store) continue;
    if (is_maker_device(*store)) delete_sysfx_switch(*store);
  }
}

}  // namespace vexo::driver_registry
