// Parses any bytes as a registry hive file and writes back what it read: a hive that parses
// must format into a text that parses to the same hive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "winsys/registry_hive.h"

namespace {

bool same(const winsys::registry_key_node& a, const winsys::registry_key_node& b) {
  if (a.name != b.name || a.values != b.values || a.keys.size() != b.keys.size()) return false;
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    if (!same(a.keys[i], b.keys[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  winsys::registry_key_node hive;
  std::string error;
  if (!winsys::parse_registry_hive(text, hive, error)) return 0;
  winsys::registry_key_node again;
  if (!winsys::parse_registry_hive(winsys::format_registry_hive(hive), again, error) ||
      !same(hive, again)) {
    std::abort();
  }
  return 0;
}
