// The reboot record ("Reboot" under HKEY_LOCAL_MACHINE\SOFTWARE\Corvanta\KELDA), as any writer of
// the registry may leave it: the first byte picks the value's type, the rest is its text (UTF-8,
// stored as UTF-16) or its bytes. Reading never fails, and merging names into it keeps every name
// it held (or starts afresh from a value that holds no list), adds each new name once, and leaves
// a record that reads back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine_root.h"
#include "vexo/installer/reboot_record.h"
#include "winsys/errors.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace {

constexpr const char* key = "SOFTWARE\\Corvanta\\KELDA";

// The record's key, made once in the machine root of this process.
void prepare_machine() {
  static const bool prepared = [] {
    fuzz_machine_root();
    return winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, key) == winsys::ERROR_SUCCESS;
  }();
  if (!prepared) std::abort();
}

winsys::registry_value value_of(const std::uint8_t* data, std::size_t size) {
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::u16string text;
  if (const auto wide = winsys::utf8_to_utf16(rest)) {
    text = *wide;
  } else {
    text.assign(rest.begin(), rest.end());
  }
  switch (data[0] % 4) {
    case 0:
      return winsys::make_registry_string(text);
    case 1:
      return winsys::make_registry_string(text, winsys::REG_EXPAND_SZ);
    case 2:
      return winsys::make_registry_multi_string({text});
    default:
      return winsys::make_registry_binary(rest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  prepare_machine();
  if (winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, key, "Reboot", value_of(data, size)) !=
      winsys::ERROR_SUCCESS) {
    std::abort();
  }
  const vexo::installer::reboot_record before = vexo::installer::read_reboot_record();
  const std::vector<std::string> added = {"audio", "camera"};
  vexo::installer::merge_reboot_record(added);
  const vexo::installer::reboot_record after = vexo::installer::read_reboot_record();

  std::vector<std::string> expected = before.unreadable ? std::vector<std::string>() : before.names;
  for (const std::string& name : added) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
  }
  if (after.unreadable || after.names != expected) std::abort();
  return 0;
}
