/*
 * Converts between C++ values and the form a registry value is held in, a type tag with raw
 * little-endian bytes. Strings pass through append_units and units_of, numbers through make_number
 * and read_number, and shifts fix the byte order on any host. The reading functions check the type
 * first and return nullopt on a mismatch, so a caller can try them in turn on a value of unknown
 * type.
 */
#include <cstring>

#include "winsys/registry.h"

namespace winsys {
namespace {

void append_units(std::string& data, std::u16string_view text) {
  for (const char16_t unit : text) {
    data += static_cast<char>(unit & 0xFF);
    data += static_cast<char>(unit >> 8);
  }
  data.append(2, '\0');
}

// An odd last byte is ignored: the bytes 41 00 42 give the one unit 0x0041.
std::u16string units_of(const std::string& data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   static_cast<unsigned char>(data[i + 1]) << 8);
  }
  return units;
}

template <typename Number>
registry_value make_number(std::uint32_t type, Number number) {
  registry_value value{type, std::string(sizeof number, '\0')};
  for (std::size_t i = 0; i < sizeof number; ++i) {
    value.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  }
  return value;
}

template <typename Number>
std::optional<Number> read_number(const registry_value& value, std::uint32_t type) {
  // The size must match exactly; short or long data is refused, not padded or cut.
  if (value.type != type || value.data.size() != sizeof(Number)) return std::nullopt;
  Number number = 0;
  // Highest byte first: the bytes 34 12 00 00 give 0, 0, 0x12 and then 0x1234.
  for (std::size_t i = sizeof(Number); i-- > 0;) {
    number = static_cast<Number>(number << 8) | static_cast<unsigned char>(value.data[i]);
  }
  return number;
}

}  // namespace

registry_value make_registry_string(std::u16string_view text, std::uint32_t type) {
  registry_value value{type, {}};
  append_units(value.data, text);
  return value;
}

registry_value make_registry_multi_string(const std::vector<std::u16string>& texts) {
  registry_value value{REG_MULTI_SZ, {}};
  for (const std::u16string& text : texts) append_units(value.data, text);
  // This empty string ends the list. An empty text inside the list reads back as that end: "a",
  // "", "b" returns just "a".
  value.data.append(2, '\0');
  return value;
}

registry_value make_registry_dword(std::uint32_t number) { return make_number(REG_DWORD, number); }

registry_value make_registry_qword(std::uint64_t number) { return make_number(REG_QWORD, number); }

registry_value make_registry_binary(std::string_view bytes) {
  return {REG_BINARY, std::string(bytes)};
}

std::optional<std::uint32_t> registry_dword(const registry_value& value) {
  return read_number<std::uint32_t>(value, REG_DWORD);
}

std::optional<std::uint64_t> registry_qword(const registry_value& value) {
  return read_number<std::uint64_t>(value, REG_QWORD);
}

std::optional<std::u16string> registry_string(const registry_value& value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string units = units_of(value.data);
  // Without a terminator find returns npos, the largest value, and min keeps the whole text.
  units.resize(std::min(units.size(), units.find(u'\0')));
  return units;
}

std::optional<std::vector<std::u16string>> registry_multi_string(const registry_value& value) {
  if (value.type != REG_MULTI_SZ) return std::nullopt;
  const std::u16string units = units_of(value.data);
  std::vector<std::u16string> texts;
  // The list ends at its first empty string or at the end of the data.
  for (std::size_t start = 0; start < units.size();) {
    const std::size_t end = std::min(units.size(), units.find(u'\0', start));
    if (end == start) break;
    texts.emplace_back(units, start, end - start);
    start = end + 1;
  }
  return texts;
}

}  // namespace winsys
