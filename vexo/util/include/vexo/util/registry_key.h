#pragma once
// A registry key named by one text that starts with its root ("HKEY_LOCAL_MACHINE\SOFTWARE\..."),
// and the reads, writes and deletes of its values and sub-keys; each call opens and closes what
// it needs, so an object holds nothing but the text. Names and string data are UTF-8. Nothing is
// logged or thrown; failures are the results. Stateless: any thread; concurrent writers of one
// value are ordered by the registry.

#include <cstdint>
#include <optional>
#include <string>

#include "winsys/registry.h"

namespace vexo::util {

class registry_key {
 public:
  explicit registry_key(std::string key);

  // The root whose name (followed by one backslash) starts the text: HKEY_LOCAL_MACHINE,
  // HKEY_CURRENT_USER, HKEY_CLASSES_ROOT or HKEY_USERS; nothing for any other text. The rest of
  // the text goes to `sub_key` when given.
  std::optional<winsys::registry_root> parse_root(std::string* sub_key = nullptr) const;

  // Creates (or opens) the sub-key `name` of this key, with any missing keys above it.
  bool create_key(const std::string& name) const;

  // A value of at most 4 bytes, whatever its type, as a little-endian number (shorter data fills
  // the low bytes). `view` is 0 or winsys::KEY_WOW64_32KEY.
  bool get_dword(const std::string& name, std::uint32_t view, std::uint32_t& value) const;

  // A value of at most 520 bytes, whatever its type, as UTF-16 text up to its first zero unit
  // (an expandable string comes back unexpanded); empty when it cannot be read or is not valid
  // UTF-16.
  std::string get_string(const std::string& name, std::uint32_t view) const;

  // Deletes the sub-key `name`, which must have no sub-keys of its own.
  bool delete_key(const std::string& name) const;
  bool delete_value(const std::string& name) const;

  // Writes a REG_DWORD, or a REG_SZ with its terminating zero unit. When the key does not
  // exist it is created first if `create` is set, otherwise nothing is written.
  bool set_dword(const std::string& name, std::uint32_t value, bool create) const;
  bool set_string(const std::string& name, const std::string& text, bool create) const;

 private:
  bool set_value(const std::string& name, const winsys::registry_value& value, bool create) const;

  std::string key_;
};

// The file or folder that a registry value names, with `sub_path` inside it. Tried in order,
// first in the default view, then in the 32-bit view with double quotes removed from the value:
// the value's path when it exists (returned as written); the value's path joined with sub_path
// when that exists (returned with '\' separators, ASCII letters lower-cased). Empty when the
// value is missing, empty or relative (it would name a place in the current folder) in both
// views, or nothing exists. `key` is a registry_key text.
// Throws what ostrel::util::MakePath throws (a sub-path on another drive than the value's).
std::string get_registry_path(const std::string& key, const std::string& value_name,
                              const std::string& sub_path);

}  // namespace vexo::util
