/*
 * Converts GUIDs, property keys, variant values and endpoint ids to and from their text forms, and
 * gives GUIDs and keys the ordering that lets them serve as map keys. The parsers share one
 * routine for braced GUIDs, which works on narrow and wide text alike and leaves length checks to
 * its callers. Parsing is strict: text with anything missing or left over gives no value. Nothing
 * here keeps state between calls.
 */
#include "winsys/core_audio_types.h"

#include <charconv>
#include <cstdio>
#include <tuple>

namespace winsys {
namespace {

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Reads `digits` hexadecimal digits of `text` from `at` into `value`.
template <typename Text, typename Value>
bool read_hex(const Text& text, std::size_t at, std::size_t digits, Value& value) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex_digit(static_cast<char32_t>(text[at + i]));
    if (digit < 0) return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    result = (result << 4) | static_cast<std::uint64_t>(digit);
  }
  // Written only once every digit has passed, so a bad digit leaves the caller's value as it was.
  value = static_cast<Value>(result);
  return true;
}

// Parses the 38-character braced GUID at the start of `text`, which must hold at least that.
template <typename Text>
bool parse_braced_guid(const Text& text, guid& value) {
  if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
      text[37] != '}') {
    return false;
  }
  if (!read_hex(text, 1, 8, value.data1) || !read_hex(text, 10, 4, value.data2) ||
      !read_hex(text, 15, 4, value.data3)) {
    return false;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // The last eight bytes are split by the hyphen at 24: bytes 0 and 1 start at 20 and 22, bytes
    // 2 to 7 at 25, 27 and so on up to 35.
    const std::size_t at = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
    if (!read_hex(text, at, 2, value.data4[i])) return false;
  }
  return true;
}

constexpr std::size_t guid_length = 38;
constexpr std::u16string_view endpoint_prefix_head = u"{0.0.";
constexpr std::u16string_view endpoint_prefix_tail = u".00000000}.";

// The tuple refers to the fields of g instead of copying them, so it must not outlive g.
// Comparison goes field by field, starting with data1.
auto tie(const guid& g) { return std::tie(g.data1, g.data2, g.data3, g.data4); }

}  // namespace

bool operator==(const guid& a, const guid& b) { return tie(a) == tie(b); }
bool operator!=(const guid& a, const guid& b) { return !(a == b); }
bool operator<(const guid& a, const guid& b) { return tie(a) < tie(b); }

std::optional<guid> parse_guid(std::string_view text) {
  guid value;
  // The length test has to come first, because parse_braced_guid reads up to index 37 unchecked.
  if (text.size() != guid_length || !parse_braced_guid(text, value)) return std::nullopt;
  return value;
}

// Hex letters come out in lower case, while parsing takes either case, so a parsed and reformatted
// GUID may differ from its source in case.
std::string format_guid(const guid& value) {
  char text[guid_length + 1];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(value.data1), static_cast<unsigned>(value.data2),
                static_cast<unsigned>(value.data3), value.data4[0], value.data4[1],
                value.data4[2], value.data4[3], value.data4[4], value.data4[5], value.data4[6],
                value.data4[7]);
  return text;
}

bool operator==(const property_key& a, const property_key& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}
bool operator!=(const property_key& a, const property_key& b) { return !(a == b); }
bool operator<(const property_key& a, const property_key& b) {
  return a.fmtid < b.fmtid || (a.fmtid == b.fmtid && a.pid < b.pid);
}

std::optional<property_key> parse_property_key(std::string_view text) {
  // The shortest key is 40 characters: the GUID, a comma and one digit.
  if (text.size() < guid_length + 2 || text[guid_length] != ',') return std::nullopt;
  const std::optional<guid> fmtid = parse_guid(text.substr(0, guid_length));
  if (!fmtid) return std::nullopt;
  const std::string_view digits = text.substr(guid_length + 1);
  // Decimal digits only: no sign, no space, no leading zero that would give one key two names.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Stopping early means stray characters, as in "2x"; a number above 4294967295 is reported as an
  // error. Both are refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return property_key{*fmtid, pid};
}

std::string format_property_key(const property_key& key) {
  return format_guid(key.fmtid) + "," + std::to_string(key.pid);
}

var_type type_of(const prop_variant& value) {
  // Indexed by the variant's active alternative, so this list must keep the order in which
  // prop_variant declares them.
  static constexpr var_type types[] = {VT_EMPTY, VT_I4, VT_UI4, VT_R4, VT_LPWSTR};
  return types[value.index()];
}

hresult prop_variant_to_string(const prop_variant& value, std::size_t capacity,
                               std::u16string& text) {
  text.clear();
  if (capacity == 0) return E_INVALIDARG;
  std::u16string whole;
  if (const auto* wide = std::get_if<std::u16string>(&value)) {
    whole = *wide;
  } else if (!std::holds_alternative<std::monostate>(value)) {
    // Room enough for the longest integer, -2147483648 with 11 characters, and for the shortest
    // exact form of a float.
    char digits[32];
    std::to_chars_result written{};
    if (const auto* i4 = std::get_if<std::int32_t>(&value)) {
      written = std::to_chars(digits, digits + sizeof digits, *i4);
    } else if (const auto* ui4 = std::get_if<std::uint32_t>(&value)) {
      written = std::to_chars(digits, digits + sizeof digits, *ui4);
    } else {
      written = std::to_chars(digits, digits + sizeof digits, std::get<float>(value));
    }
    whole.assign(digits, written.ptr);
  }
  // The capacity counts a terminating null, so "1234" needs 5. With a capacity of 4 the caller
  // gets "123" and STRSAFE_E_INSUFFICIENT_BUFFER.
  if (whole.size() < capacity) {
    text = std::move(whole);
    return S_OK;
  }
  text = whole.substr(0, capacity - 1);
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

std::optional<data_flow> endpoint_flow(std::u16string_view id) {
  const std::size_t head = endpoint_prefix_head.size();
  // The head has 5 characters, the flow digit 1 and the tail 11, so the GUID starts at 17 and a
  // whole id has 55. Checking that size first keeps the later indexing in range.
  const std::size_t prefix = head + 1 + endpoint_prefix_tail.size();
  if (id.size() != prefix + guid_length || id.substr(0, head) != endpoint_prefix_head ||
      id.substr(head + 1, endpoint_prefix_tail.size()) != endpoint_prefix_tail) {
    return std::nullopt;
  }
  guid ignored;
  // The GUID only has to be well formed; its value plays no part in the flow, which the digit
  // after the head decides.
  if (!parse_braced_guid(id.substr(prefix), ignored)) return std::nullopt;
  if (id[head] == u'0') return data_flow::render;
  if (id[head] == u'1') return data_flow::capture;
  return std::nullopt;
}

bool is_endpoint_id(std::u16string_view id) { return endpoint_flow(id).has_value(); }

}  // namespace winsys
