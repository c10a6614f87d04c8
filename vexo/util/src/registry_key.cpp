/*
 * Reads, writes and deletes registry data below a key named by one string, which parse_root splits
 * into root and sub key on each call. Failures come back as false, an empty string or nullopt,
 * without the system's error code. get_registry_path builds on get_string to find an existing path
 * stored in a value, looking first with no view flag and then in the 32-bit view.
 */
#include "vexo/util/registry_key.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"
#include "vexo/util/platform/path_text.h"
#include "vexo/windows/utf16.h"
#include "winsys/errors.h"
#include "winsys/unicode.h"

namespace vexo::util {
namespace {

// Searched in this order.
constexpr std::pair<std::string_view, winsys::registry_root> roots[] = {
    {"HKEY_LOCAL_MACHINE\\", winsys::HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER\\", winsys::HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT\\", winsys::HKEY_CLASSES_ROOT},
    {"HKEY_USERS\\", winsys::HKEY_USERS},
};

// What a string read puts in its zero-filled buffer of 260 UTF-16 units.
constexpr std::size_t string_buffer_bytes = 520;

// Adds a backslash unless the key is empty or already ends in one: "A" and "B" give "A\B", while
// "" and "B" give "B".
std::string join_key(const std::string& key, const std::string& name) {
  if (key.empty() || key.back() == '\\') return key + name;
  return key + "\\" + name;
}

}  // namespace

registry_key::registry_key(std::string key) : key_(std::move(key)) {}

// The match is case-sensitive and includes the backslash, so "HKEY_USERS" alone or "hkey_users\X"
// has no root. sub_key is written only on a match: "HKEY_USERS\X" leaves "X" in it.
std::optional<winsys::registry_root> registry_key::parse_root(std::string* sub_key) const {
  for (const auto& [name, root] : roots) {
    if (key_.compare(0, name.size(), name) == 0) {
      if (sub_key != nullptr) *sub_key = key_.substr(name.size());
      return root;
    }
  }
  return std::nullopt;
}

bool registry_key::create_key(const std::string& name) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  return root && winsys::registry_create_key(*root, join_key(sub_key, name)) == winsys::ERROR_SUCCESS;
}

// The output is assigned only on success, so a default the caller put there survives a failure.
// The type is not checked: data of up to 4 bytes is accepted.
bool registry_key::get_dword(const std::string& name, std::uint32_t view,
                             std::uint32_t& value) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  winsys::registry_value read;
  if (!root || winsys::registry_get_value(*root, sub_key, name, read, view) != winsys::ERROR_SUCCESS ||
      read.data.size() > 4) {
    return false;
  }
  std::uint32_t number = 0;
  // The bytes are little-endian, so they are taken from last to first: 34 12 gives 0x12, then
  // 0x1234. Short data is thereby zero-extended and empty data reads as 0. The unsigned cast keeps
  // bytes from 0x80 up from being sign-extended.
  for (std::size_t i = read.data.size(); i-- > 0;) {
    number = number << 8 | static_cast<unsigned char>(read.data[i]);
  }
  value = number;
  return true;
}

std::string registry_key::get_string(const std::string& name, std::uint32_t view) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  winsys::registry_value read;
  if (!root || winsys::registry_get_value(*root, sub_key, name, read, view) != winsys::ERROR_SUCCESS ||
      read.data.size() > string_buffer_bytes) {
    return {};
  }
  // The type is not examined: any value's bytes read as text.
  std::u16string units;
  // Testing i + 1 drops an odd last byte instead of reading past the end.
  for (std::size_t i = 0; i + 1 < read.data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(read.data[i]) |
                                            static_cast<unsigned char>(read.data[i + 1]) << 8);
    // The first zero unit ends the text, so a list of strings yields its first string only.
    if (unit == 0) break;
    units += unit;
  }
  // Text with an unpaired surrogate converts to an empty string, which callers cannot tell from a
  // missing value.
  return windows::utf16_to_utf8(units.c_str());
}

bool registry_key::delete_key(const std::string& name) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  // The parent key has to open before the child named below it is deleted.
  return root && winsys::registry_open_key(*root, sub_key) == winsys::ERROR_SUCCESS &&
         winsys::registry_delete_key(*root, join_key(sub_key, name)) == winsys::ERROR_SUCCESS;
}

bool registry_key::delete_value(const std::string& name) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  return root && winsys::registry_delete_value(*root, sub_key, name) == winsys::ERROR_SUCCESS;
}

bool registry_key::set_dword(const std::string& name, std::uint32_t value, bool create) const {
  return set_value(name, winsys::make_registry_dword(value), create);
}

bool registry_key::set_string(const std::string& name, const std::string& text,
                              bool create) const {
  // Text that does not convert yields no units, and then nothing is written.
  const std::optional<std::u16string> units = winsys::utf8_to_utf16(text);
  return units && set_value(name, winsys::make_registry_string(*units), create);
}

// Shared end of set_dword and set_string. Creation is tried only after opening has failed, and
// only if create is set; otherwise a key that does not open makes the call return false with
// nothing written.
bool registry_key::set_value(const std::string& name, const winsys::registry_value& value,
                             bool create) const {
  std::string sub_key;
  const std::optional<winsys::registry_root> root = parse_root(&sub_key);
  if (!root) return false;
  if (winsys::registry_open_key(*root, sub_key) != winsys::ERROR_SUCCESS &&
      (!create || winsys::registry_create_key(*root, sub_key) != winsys::ERROR_SUCCESS)) {
    return false;
  }
  return winsys::registry_set_value(*root, sub_key, name, value) == winsys::ERROR_SUCCESS;
}

namespace {

// The value's own path or sub_path inside it, when either exists.
std::string existing_path(const std::string& value, const std::string& sub_path) {
  // A relative value would be taken from the process's current folder: it names no path.
  if (value.empty() || !ostrel::util::Path(value).IsAbsolute()) return {};
  // A path that exists by itself is returned as stored, while one joined with sub_path goes
  // through to_lower_preferred_path first.
  try {
    if (ostrel::util::Path(value).Exists()) return value;
    const std::string joined = ostrel::util::MakePath(value, sub_path);
    if (ostrel::util::Path(joined).Exists()) return platform::to_lower_preferred_path(joined);
  } catch (const ostrel::util::Exception& error) {
    // A text the path rules refuse (a quoted path, say) names no file, as the system's own
    // attribute query answers; other errors (different drives) are the caller's.
    if (error.errorCode != winsys::ERROR_INVALID_NAME) throw;
  }
  return {};
}

}  // namespace

// The first attempt uses the value as stored; only the second strips the double quotes, turning
// "C:\App" in quotes into a plain path. An empty result means that neither attempt found an
// existing path.
std::string get_registry_path(const std::string& key, const std::string& value_name,
                              const std::string& sub_path) {
  const registry_key registry(key);
  std::string found = existing_path(registry.get_string(value_name, 0), sub_path);
  if (!found.empty()) return found;
  std::string value = registry.get_string(value_name, winsys::KEY_WOW64_32KEY);
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  return existing_path(value, sub_path);
}

}  // namespace vexo::util
