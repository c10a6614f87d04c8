/*
 * Turns a registry hive into JSON text and back, and compares registry names. A key is an object
 * with optional "keys" and "values", and a value is an object whose member name gives its type.
 * Reading is strict: a fault raises an exception that carries the place in the tree, which
 * parse_registry_hive turns into false and a message. Writing uses a readable form only where it
 * reads back to the same value, and otherwise the type number with the bytes in hex.
 */
#include "winsys/registry_hive.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "winsys/unicode.h"

namespace winsys {
namespace {

// Insertion order is kept, so the file lists keys and values in the order they were made.
using json = nlohmann::ordered_json;

// `where` is a path such as hive.keys["A"].values["B"], built up during the descent, so the
// message leads to the faulty member. It does not derive from the JSON library's exceptions, so
// the two are caught apart.
class invalid_hive : public std::runtime_error {
 public:
  invalid_hive(const std::string& where, const std::string& what)
      : std::runtime_error(where + ": " + what) {}
};

// Folds only ASCII letters: "a" equals "A", but "é" and "É" stay different names.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An unknown member has no place in registry_key_node and would vanish at the next write, so it is
// refused instead.
void require_only(const json& object, std::initializer_list<const char*> names,
                  const std::string& where) {
  for (const auto& member : object.items()) {
    bool known = false;
    for (const char* name : names) known = known || member.key() == name;
    if (!known) throw invalid_hive(where, "unknown member \"" + member.key() + "\"");
  }
}

std::u16string wide(const std::string& text, const std::string& where) {
  std::optional<std::u16string> converted = utf8_to_utf16(text);
  if (!converted) throw invalid_hive(where, "not UTF-8");
  return std::move(*converted);
}

std::uint64_t unsigned_number(const json& content, std::uint64_t high, const std::string& where) {
  // The sign is checked before reading as unsigned, which would turn -1 into a huge number.
  // Fractions, texts and numbers too large for 64 bits are no integers to the library and fail
  // here too.
  if (!content.is_number_unsigned() && !(content.is_number_integer() && content.get<std::int64_t>() >= 0)) {
    throw invalid_hive(where, "not a number in the type's range");
  }
  const auto number = content.get<std::uint64_t>();
  if (number > high) throw invalid_hive(where, "not a number in the type's range");
  return number;
}

std::string bytes_of_hex(const json& content, const std::string& where) {
  if (!content.is_string()) throw invalid_hive(where, "not a hex string");
  const auto& text = content.get_ref<const std::string&>();
  if (text.size() % 2 != 0) throw invalid_hive(where, "not a hex string");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw invalid_hive(where, "not a hex string");
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit gives the high four bits: "af" is 10 << 4 | 15 = 175.
    bytes += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
  }
  return bytes;
}

std::string hex_of(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte such as 0xE9 could give a negative index. Here
    // it gives digits 14 and 9, "e9".
    text += digits[static_cast<unsigned char>(c) >> 4];
    text += digits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

registry_value parse_value(const json& value, const std::string& where) {
  if (!value.is_object()) throw invalid_hive(where, "not an object");
  // The raw form, which can hold any type number. It needs exactly these two members; everything
  // else must have a single member that names the type.
  if (value.size() == 2 && value.contains("type") && value.contains("hex")) {
    const auto type = unsigned_number(value["type"], std::numeric_limits<std::uint32_t>::max(),
                                      where + ".type");
    return {static_cast<std::uint32_t>(type), bytes_of_hex(value["hex"], where + ".hex")};
  }
  if (value.size() != 1) throw invalid_hive(where, "not an object with one typed member");
  const auto member = value.begin();
  const std::string& type = member.key();
  const json& content = member.value();
  const std::string at = where + "." + type;
  if (type == "sz" || type == "expand_sz") {
    if (!content.is_string()) throw invalid_hive(at, "not a string");
    return make_registry_string(wide(content.get<std::string>(), at),
                                type == "sz" ? REG_SZ : REG_EXPAND_SZ);
  }
  if (type == "multi_sz") {
    if (!content.is_array()) throw invalid_hive(at, "not a list of strings");
    std::vector<std::u16string> texts;
    for (const json& text : content) {
      // In a multi-string an empty string marks the end of the list, so it cannot be an element.
      if (!text.is_string() || text.get_ref<const std::string&>().empty()) {
        throw invalid_hive(at, "not a list of strings that are not empty");
      }
      texts.push_back(wide(text.get<std::string>(), at));
    }
    return make_registry_multi_string(texts);
  }
  if (type == "dword") {
    return make_registry_dword(static_cast<std::uint32_t>(
        unsigned_number(content, std::numeric_limits<std::uint32_t>::max(), at)));
  }
  if (type == "qword") {
    return make_registry_qword(
        unsigned_number(content, std::numeric_limits<std::uint64_t>::max(), at));
  }
  if (type == "binary") return make_registry_binary(bytes_of_hex(content, at));
  throw invalid_hive(where, "unknown type \"" + type +
                                "\" (sz, expand_sz, multi_sz, dword, qword, binary, or type and hex)");
}

// A text that turns back into the same UTF-16 units (no unpaired surrogates, no zero unit).
std::optional<std::string> exact_text(const std::u16string& units) {
  // Converts there and back and compares, so text that the conversion would alter is not written
  // as text.
  std::string text = utf16_to_utf8(units);
  const std::optional<std::u16string> back = utf8_to_utf16(text);
  if (!back || *back != units || units.find(u'\0') != std::u16string::npos) return std::nullopt;
  return text;
}

json value_json(const registry_value& value) {
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      const std::optional<std::u16string> units = registry_string(value);
      const std::optional<std::string> text = exact_text(*units);
      // Rebuilding the value shows whether the text stands for exactly these bytes. If not, the
      // break leads to the raw form at the end, which loses nothing.
      if (text && make_registry_string(*units, value.type) == value) {
        return json{{value.type == REG_SZ ? "sz" : "expand_sz", *text}};
      }
      break;
    }
    case REG_MULTI_SZ: {
      const std::optional<std::vector<std::u16string>> texts = registry_multi_string(value);
      if (make_registry_multi_string(*texts) != value) break;
      json list = json::array();
      for (const std::u16string& units : *texts) {
        const std::optional<std::string> text = exact_text(units);
        // Leaves only the loop. The list is then shorter than `texts`, so the size check below
        // fails: if the second of three texts does not convert, 1 is not 3 and the raw form is
        // used.
        if (!text) break;
        list.push_back(*text);
      }
      if (list.size() == texts->size()) return json{{"multi_sz", list}};
      break;
    }
    case REG_DWORD:
      // Data that does not give a number falls through to the raw form with its type kept.
      if (const auto number = registry_dword(value)) return json{{"dword", *number}};
      break;
    case REG_QWORD:
      if (const auto number = registry_qword(value)) return json{{"qword", *number}};
      break;
    case REG_BINARY:
      return json{{"binary", hex_of(value.data)}};
    default:
      break;
  }
  return json{{"type", value.type}, {"hex", hex_of(value.data)}};
}

template <typename Named>
void require_new_name(const std::vector<Named>& list, const std::string& name,
                      const std::string& where) {
  // Lookups ignore ASCII case and stop at the first match, so a second "NAME" beside "Name" could
  // never be reached.
  for (const auto& item : list) {
    if (registry_names_equal(item.first, name)) {
      throw invalid_hive(where, "the same name as another member but for case");
    }
  }
}

// Windows nests keys at most 512 deep.
constexpr std::size_t depth_limit = 512;

registry_key_node parse_key(const json& key, std::string name, const std::string& where,
                            std::size_t depth) {
  if (!key.is_object()) throw invalid_hive(where, "not an object");
  // The root has depth 0, so keys 512 levels below it are accepted and the next level is refused.
  // This also bounds the recursion.
  if (depth > depth_limit) throw invalid_hive(where, "keys nested too deep");
  require_only(key, {"keys", "values"}, where);
  registry_key_node node;
  node.name = std::move(name);
  if (const auto values = key.find("values"); values != key.end()) {
    if (!values->is_object()) throw invalid_hive(where + ".values", "not an object");
    for (const auto& member : values->items()) {
      const std::string at = where + ".values[\"" + member.key() + "\"]";
      require_new_name(node.values, member.key(), at);
      node.values.emplace_back(member.key(), parse_value(member.value(), at));
    }
  }
  if (const auto keys = key.find("keys"); keys != key.end()) {
    if (!keys->is_object()) throw invalid_hive(where + ".keys", "not an object");
    for (const auto& member : keys->items()) {
      const std::string at = where + ".keys[\"" + member.key() + "\"]";
      // Key paths are split at backslashes and empty names are dropped, so no path could reach
      // such a key. Value names are not split and may be either.
      if (member.key().empty() || member.key().find('\\') != std::string::npos) {
        throw invalid_hive(at, "not a key name (empty or with a backslash)");
      }
      // Same rule as require_new_name, which cannot be used here because a key node has `name`
      // where a value pair has `first`.
      for (const registry_key_node& sibling : node.keys) {
        if (registry_names_equal(sibling.name, member.key())) {
          throw invalid_hive(at, "the same name as another member but for case");
        }
      }
      node.keys.push_back(parse_key(member.value(), member.key(), at, depth + 1));
    }
  }
  return node;
}

json key_json(const registry_key_node& node) {
  // Empty lists are left out, so a key with neither subkeys nor values is written as {}.
  json key = json::object();
  if (!node.keys.empty()) {
    json& keys = key["keys"] = json::object();
    for (const registry_key_node& child : node.keys) keys[child.name] = key_json(child);
  }
  if (!node.values.empty()) {
    // ordered_json stores its members in a vector, so adding "values" may move "keys". The
    // reference to "keys" is no longer in use by then.
    json& values = key["values"] = json::object();
    for (const auto& [name, value] : node.values) values[name] = value_json(value);
  }
  return key;
}

}  // namespace

bool registry_names_equal(std::string_view a, std::string_view b) {
  // Folding never changes the length, so names of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool registry_name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Compares as unsigned so that bytes of 0x80 and above sort after ASCII on every platform.
        // Letters are folded to upper case, so "a" (as 0x41) comes before "_" (0x5F).
        return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
      });
}

bool parse_registry_hive(std::string_view text, registry_key_node& hive, std::string& error) {
  hive = {};
  try {
    // The root gets an empty name. If parsing throws, nothing is assigned and the hive stays
    // empty.
    hive = parse_key(json::parse(text), {}, "hive", 0);
    return true;
  } catch (const invalid_hive& fault) {
    error = fault.what();
  } catch (const json::exception& fault) {
    error = std::string("hive: not JSON: ") + fault.what();
  }
  hive = {};
  return false;
}

// The name of the node passed in is not written; only its children's names are, as member names.
std::string format_registry_hive(const registry_key_node& hive) {
  return key_json(hive).dump(2) + "\n";
}

}  // namespace winsys
