#pragma once
// The file form of a registry hive (winsys/registry.h), readable and editable by a person. A
// hive is its root key; a key is a JSON object with the optional members "keys" (an object of
// sub-keys by name) and "values" (an object of values by name, "" for the default value). A
// value is an object with one member that names its type:
//   {"sz": "text"}   {"expand_sz": "%SystemRoot%\\x"}   {"multi_sz": ["a", "b"]}
//   {"dword": 4294967295}   {"qword": 18446744073709551615}   {"binary": "00ff10"}
// and a value whose bytes do not have its type's form (or of another type) is
//   {"type": 4, "hex": "0102"}.
// For example: {"keys": {"SOFTWARE": {"keys": {"Corvanta": {"values": {
//                 "InstallPath": {"sz": "C:\\Program Files\\Corvanta"}, "Build": {"dword": 7}}}}}}}
// Unknown members, names that differ only in the case of ASCII letters, key names that are empty
// or hold a '\', and numbers out of their type's range are refused. Stateless: any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsys/registry.h"

namespace winsys {

struct registry_key_node {
  std::string name;
  std::vector<std::pair<std::string, registry_value>> values;  // in the order first set
  std::vector<registry_key_node> keys;                          // in the order created
};

// The hive of a hive file's text; false with a one-line reason in `error` (naming the member at
// fault) when the text is not a valid hive.
bool parse_registry_hive(std::string_view text, registry_key_node& hive, std::string& error);

// The hive file's text of a hive (each value in its type's form when its bytes have it).
std::string format_registry_hive(const registry_key_node& hive);

// Names are equal when they differ at most in the case of ASCII letters.
bool registry_names_equal(std::string_view a, std::string_view b);
// The order in which Windows lists names: by bytes, ASCII letters folded to upper case.
bool registry_name_less(std::string_view a, std::string_view b);

}  // namespace winsys
