#pragma once
// The registry of this machine: keys under four roots, each holding typed values and sub-keys,
// kept as one JSON hive file per root under <root>/registry (winsys/registry_hive.h gives the
// file's form). Every call opens, reads or changes and closes what it names; a change is written
// whole to a temporary file and renamed into place under an exclusive lock on the hive, so
// changes from threads and processes never interleave and a reader sees a hive before or after
// a change, never half of one. Thread-safe; nothing is cached.
//
// Key and value names are UTF-8 and compared without regard to the case of ASCII letters; a key
// path is its names joined by '\' (empty names are skipped, so "a\\b\\" is "a\b"). Value data is
// kept as Windows keeps it: strings as UTF-16LE with their terminating zero unit. Results are
// Windows codes (winsys/errors.h): ERROR_SUCCESS; ERROR_FILE_NOT_FOUND for a missing key or
// value; ERROR_INVALID_HANDLE for an unknown root; ERROR_INVALID_PARAMETER for a name that is not
// UTF-8 or an unknown view flag; ERROR_BADDB for a hive file that is not a valid hive (it is then
// never written over); the code of a failed file operation otherwise.
//
// Views: a 64-bit process sees the registry as it is (view 0 or KEY_WOW64_64KEY); with
// KEY_WOW64_32KEY the sub-keys of HKEY_LOCAL_MACHINE\SOFTWARE move under
// SOFTWARE\WOW6432Node, as Windows does for 32-bit programs, except the keys Windows shares
// between both views. Other roots look the same in both views.
//
// HKEY_CURRENT_USER is the hive of the effective user (one file per user name); the other roots
// are the machine's. HKEY_CLASSES_ROOT is a hive of its own here, not a merge of the classes keys
// of the other two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace winsys {

enum registry_root : std::uint32_t {
  HKEY_CLASSES_ROOT = 0x80000000u,
  HKEY_CURRENT_USER = 0x80000001u,
  HKEY_LOCAL_MACHINE = 0x80000002u,
  HKEY_USERS = 0x80000003u,
};

// View flags of the access mask.
constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;

// Value types, with Windows's numbers.
enum registry_type : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// A value: its type and its bytes, which need not match the type (Windows stores what it is
// given).
struct registry_value {
  std::uint32_t type = REG_NONE;
  std::string data;

  bool operator==(const registry_value& other) const {
    return type == other.type && data == other.data;
  }
  bool operator!=(const registry_value& other) const { return !(*this == other); }
};

// Values in the forms Windows writes them. Strings get their terminating zero unit; a multi-string
// is each string with its zero unit and one more zero unit at the end.
registry_value make_registry_string(std::u16string_view text, std::uint32_t type = REG_SZ);
registry_value make_registry_multi_string(const std::vector<std::u16string>& texts);
registry_value make_registry_dword(std::uint32_t number);
registry_value make_registry_qword(std::uint64_t number);
registry_value make_registry_binary(std::string_view bytes);

// The content of a value of the named type and form; nothing for another type or form.
// Strings (REG_SZ, REG_EXPAND_SZ) are read up to their first zero unit; a trailing odd byte is
// ignored, as Windows does.
std::optional<std::uint32_t> registry_dword(const registry_value& value);
std::optional<std::uint64_t> registry_qword(const registry_value& value);
std::optional<std::u16string> registry_string(const registry_value& value);
std::optional<std::vector<std::u16string>> registry_multi_string(const registry_value& value);

// Creates the key and any missing keys above it, or opens it when it exists; `created` (when
// given) tells which.
std::uint32_t registry_create_key(registry_root root, std::string_view sub_key,
                                  std::uint32_t view = 0, bool* created = nullptr);

// ERROR_SUCCESS when the key exists.
std::uint32_t registry_open_key(registry_root root, std::string_view sub_key,
                                std::uint32_t view = 0);

// The value's type and bytes. An empty name is the key's default value.
std::uint32_t registry_get_value(registry_root root, std::string_view sub_key,
                                 std::string_view name, registry_value& value,
                                 std::uint32_t view = 0);

// Sets (adds or replaces) a value of an existing key.
std::uint32_t registry_set_value(registry_root root, std::string_view sub_key,
                                 std::string_view name, const registry_value& value,
                                 std::uint32_t view = 0);

std::uint32_t registry_delete_value(registry_root root, std::string_view sub_key,
                                    std::string_view name, std::uint32_t view = 0);

// Deletes a key that has no sub-keys, with its values; ERROR_ACCESS_DENIED for a key with
// sub-keys and for the root itself.
std::uint32_t registry_delete_key(registry_root root, std::string_view sub_key,
                                  std::uint32_t view = 0);

// The names of the key's sub-keys, sorted without regard to case as Windows lists them.
std::uint32_t registry_enum_keys(registry_root root, std::string_view sub_key,
                                 std::vector<std::string>& names, std::uint32_t view = 0);

// The key's values with their names, in the order they were first set.
std::uint32_t registry_enum_values(registry_root root, std::string_view sub_key,
                                   std::vector<std::pair<std::string, registry_value>>& values,
                                   std::uint32_t view = 0);

// Where the root's hive lives: <root>/registry/HKEY_LOCAL_MACHINE.json (and likewise for
// HKEY_CLASSES_ROOT and HKEY_USERS), <root>/registry/HKEY_CURRENT_USER/<user name>.json; empty
// for an unknown root.
std::string registry_hive_file(registry_root root);

}  // namespace winsys
