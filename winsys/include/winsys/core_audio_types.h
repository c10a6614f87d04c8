#pragma once
// The values that pass through the Core Audio stand-in: property keys (a property-set GUID and
// a property id), typed property values, data-flow directions, device states, store access
// modes, the endpoint-id form and the results the calls give. Plain values and pure functions:
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "winsys/com.h"

namespace winsys {

// A GUID in the Windows field layout, so constants can be written the way they are published:
// {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}.
struct guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};
bool operator==(const guid& a, const guid& b);
bool operator!=(const guid& a, const guid& b);
bool operator<(const guid& a, const guid& b);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits of either case; nothing for
// any other text.
std::optional<guid> parse_guid(std::string_view text);
// The braced form in lower case, as the registry names endpoints and their property values.
std::string format_guid(const guid& value);

// A property of a device's store: the property set and the id within it.
struct property_key {
  guid fmtid;
  std::uint32_t pid = 0;
};
bool operator==(const property_key& a, const property_key& b);
bool operator!=(const property_key& a, const property_key& b);
bool operator<(const property_key& a, const property_key& b);

// "{GUID},pid" with a decimal pid, the form in which the registry names property values
// ("{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"); nothing for any other text.
std::optional<property_key> parse_property_key(std::string_view text);
// That form with the GUID in lower case.
std::string format_property_key(const property_key& key);

// The value types a store holds, numbered as Windows numbers them.
enum var_type : std::uint16_t {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_UI4 = 19,
  VT_LPWSTR = 31,
};

// A typed property value: empty (no value), a signed or unsigned 32-bit number, a 32-bit
// float or a UTF-16 text. Construct with the exact type (std::int32_t{1}, 1u, 0.5f, u"text").
using prop_variant = std::variant<std::monostate, std::int32_t, std::uint32_t, float, std::u16string>;
var_type type_of(const prop_variant& value);

constexpr hresult STG_E_ACCESSDENIED = static_cast<hresult>(0x80030005u);
constexpr hresult STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<hresult>(0x8007007Au);
// What a lookup of an unknown device gives (the Windows code 1168 as a result).
constexpr hresult E_NOTFOUND = hresult_from_win32(1168);

// The value as text, as the system's property-to-text conversion gives it: numbers in decimal
// (a float in its shortest exact form), a text as it is, an empty value as "". `capacity`
// counts the characters of the caller's buffer with its terminating zero: a text that does not
// fit is cut to capacity - 1 characters and gives STRSAFE_E_INSUFFICIENT_BUFFER; a capacity of
// 0 gives E_INVALIDARG and no text.
hresult prop_variant_to_string(const prop_variant& value, std::size_t capacity, std::u16string& text);

// Directions of audio data (eRender, eCapture, eAll).
enum class data_flow : std::uint32_t {
  render = 0,
  capture = 1,
  all = 2,
};

// Device states; a state mask combines them.
constexpr std::uint32_t DEVICE_STATE_ACTIVE = 0x1;
constexpr std::uint32_t DEVICE_STATE_DISABLED = 0x2;
constexpr std::uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
constexpr std::uint32_t DEVICE_STATE_UNPLUGGED = 0x8;
constexpr std::uint32_t DEVICE_STATEMASK_ALL = 0xF;

// How a property store is opened (STGM_READ, STGM_WRITE, STGM_READWRITE).
enum class store_access : std::uint32_t {
  read = 0,
  write = 1,
  read_write = 2,
};

// True for an audio endpoint id: "{0.0.F.00000000}.{GUID}" with F 0 (render) or 1 (capture)
// and the GUID's hexadecimal digits of either case, e.g.
// "{0.0.1.00000000}.{5d2c1f8e-7a41-4c1b-9a0e-1f2e3d4c5b6a}". Such an id holds no backslash,
// slash or control character and is 55 characters long, so it is safe as a registry key name.
bool is_endpoint_id(std::u16string_view id);
// The direction an endpoint id names; nothing when it is not an endpoint id.
std::optional<data_flow> endpoint_flow(std::u16string_view id);

}  // namespace winsys
