#pragma once
// What the Core Audio stand-in was asked to change, and the failures a test makes it give.
// The journal records every property write and every commit with its result, in the order
// they were made across all threads; it keeps the latest 10,000 entries, so a long-running
// process does not grow it without end. An injected failure makes every matching call give
// its result until the failures are cleared. Every function is thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winsys/core_audio_types.h"

namespace winsys {

enum class core_audio_operation : std::uint32_t {
  set_value = 1,
  commit = 2,
};

struct core_audio_journal_entry {
  core_audio_operation operation = core_audio_operation::set_value;
  std::u16string device_id;
  property_key key;    // set_value only
  prop_variant value;  // set_value only
  hresult result = S_OK;
};

std::vector<core_audio_journal_entry> core_audio_journal();
void clear_core_audio_journal();

// The calls a failure can be injected into.
enum class core_audio_call : std::uint32_t {
  create_enumerator = 1,
  enum_audio_endpoints = 2,
  get_count = 3,
  item = 4,
  get_device = 5,
  get_id = 6,
  open_property_store = 7,
  get_value = 8,
  set_value = 9,
  commit = 10,
};

struct core_audio_failure {
  core_audio_call call = core_audio_call::create_enumerator;
  hresult result = E_FAIL;           // a failure (negative)
  std::u16string device_id;          // only calls on this device (exact id); empty: any
  std::optional<property_key> key;   // get_value and set_value: only this key; none: any
};

// Adds a failure; of several that match a call, the first added gives its result. A failed
// set_value or commit is journaled with that result and changes nothing.
void inject_core_audio_failure(const core_audio_failure& failure);
void clear_core_audio_failures();

}  // namespace winsys
