#pragma once
// What the Core Audio stand-in's objects share: the devices one enumerator saw, the device
// file's loading and committing, and the journal and failure hooks. Private to the library;
// every function is thread-safe.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winsys/core_audio_device_file.h"
#include "winsys/core_audio_journal.h"
#include "winsys/core_audio_types.h"

namespace winsys {

struct core_audio_devices {
  std::string file;  // the device file they were read from, where commits go
  std::vector<audio_device_description> devices;
};

// Reads the devices of `file`; a missing file has none. On failure a negative result and the
// reason.
hresult load_core_audio_devices(const std::string& file,
                                std::shared_ptr<const core_audio_devices>& devices,
                                std::string& reason);

// Writes `changes` (an empty value removes its key) into the device's entry of `file`,
// leaving the rest of the file as it was.
hresult commit_core_audio_values(const std::string& file, std::u16string_view device_id,
                                 const std::map<property_key, prop_variant>& changes);

// Endpoint ids compared ignoring the case of ASCII letters.
bool same_endpoint_id(std::u16string_view a, std::u16string_view b);

// The result of the first injected failure that matches the call, or S_OK. `key` is null for
// calls that name none.
hresult injected_core_audio_failure(core_audio_call call, std::u16string_view device_id,
                                    const property_key* key);

void journal_core_audio(core_audio_journal_entry entry);

}  // namespace winsys
