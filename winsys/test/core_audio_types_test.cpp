/*
 * Checks the text forms of property keys, GUIDs, endpoint ids and property values through tables
 * of inputs and expected results. Each table mixes accepted texts with near misses that differ in
 * one detail, so a failing row points to the rule that broke. The tests share no state and need no
 * devices, since they call only conversion functions.
 */
#include "winsys/core_audio_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using winsys::prop_variant;

TEST(CoreAudioTypes, PropertyKeysReadAndWriteTheRegistryForm) {
  const winsys::property_key disable_sysfx{
      {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};
  EXPECT_EQ(winsys::format_property_key(disable_sysfx),
            "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5");
  struct Case {
    const char* text;
    bool valid;
  };
  // The GUID may use either letter case, but the number has one decimal spelling without sign,
  // space or leading zero. It must fit 32 bits: 4294967295 passes, and 4294967296, which would
  // wrap to 0, is refused. The row with a hyphen missing has an extra digit at the end, so its
  // GUID keeps the usual 36 characters and a length check alone would let it through.
  const Case cases[] = {
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", true},
      {"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5", true},
      {"{1Da5d803-d492-4edd-8c23-e0c0ffee7f0E},5", true},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},4294967295", true},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0", true},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},4294967296", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},05", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},-5", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},+5", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e}, 5", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5 ", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e}5", false},
      {"1da5d803-d492-4edd-8c23-e0c0ffee7f0e,5", false},
      {"{1da5d803-d492-4edd-8c23e0c0ffee7f0e0},5", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0g},5", false},
      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0},5", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto key = winsys::parse_property_key(c.text);
    EXPECT_EQ(key.has_value(), c.valid) << c.text;
    // Picks the accepted rows that end in 5, which must give the same key whatever their letter
    // case. The rows with 4294967295 and 0 are valid but name other keys.
    if (key && std::string(c.text).find("},5") != std::string::npos) {
      EXPECT_EQ(*key, disable_sysfx) << c.text;
    }
  }
  // A GUID has to fill the whole text, so the same GUID followed by a property number is refused.
  EXPECT_TRUE(winsys::parse_guid("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293}").has_value());
  EXPECT_FALSE(winsys::parse_guid("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},1").has_value());
  EXPECT_EQ(winsys::format_guid(*winsys::parse_guid("{BA8CAF9F-6B5A-4DDE-830B-29E9EAF6E293}")),
            "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293}");
}

TEST(CoreAudioTypes, EndpointIdsHaveOneForm) {
  struct Case {
    std::u16string id;
    bool valid;
    winsys::data_flow flow;
  };
  // Only 0 and 1 are accepted as the flow digit, and nothing may follow the closing brace. In one
  // row a backslash takes the place of a hyphen, which leaves the length unchanged, so the
  // separators themselves have to be checked.
  const Case cases[] = {
      {u"{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", true, winsys::data_flow::render},
      {u"{0.0.1.00000000}.{8A1F7C52-3D0E-4B6A-9C21-5E7F0A9B1D34}", true,
       winsys::data_flow::capture},
      {u"{0.0.2.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", false, {}},
      {u"{0.0.0.00000001}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", false, {}},
      {u"{0.0.0.00000000}{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", false, {}},
      {u"{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}\\x", false, {}},
      {u"{0.0.0.00000000}.{8a1f7c52\\3d0e-4b6a-9c21-5e7f0a9b1d34}", false, {}},
      {u"{0.0.0.00000000}.{..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\x}", false, {}},
      {u"{0.0.0.00000000}.", false, {}},
      {u"", false, {}},
  };
  for (const Case& c : cases) {
    // The message shows the length because a narrow stream cannot print a UTF-16 string.
    EXPECT_EQ(winsys::is_endpoint_id(c.id), c.valid) << c.id.size();
    const auto flow = winsys::endpoint_flow(c.id);
    EXPECT_EQ(flow.has_value(), c.valid);
    // Refused ids give no flow, so the empty flow in their rows is only a filler and is never
    // compared.
    if (flow) {
      EXPECT_EQ(*flow, c.flow);
    }
  }
}

TEST(CoreAudioTypes, ValuesConvertToTextWithinTheBuffer) {
  struct Case {
    prop_variant value;
    std::size_t capacity;
    std::u16string text;
    winsys::hresult result;
  };
  // Capacity counts the terminating zero, and text that does not fit is cut but still returned
  // with the error: 12345 in 3 places gives "12". A capacity of 0 has no room even for the zero
  // and is an invalid argument. The float 0.1f must come out as "0.1", without the extra digits of
  // its binary value.
  const Case cases[] = {
      {prop_variant{}, 260, u"", winsys::S_OK},
      {prop_variant{std::int32_t{-42}}, 260, u"-42", winsys::S_OK},
      {prop_variant{std::numeric_limits<std::int32_t>::min()}, 260, u"-2147483648", winsys::S_OK},
      {prop_variant{4294967295u}, 260, u"4294967295", winsys::S_OK},
      {prop_variant{0.1f}, 260, u"0.1", winsys::S_OK},
      {prop_variant{u"qzaudio_x"}, 260, u"qzaudio_x", winsys::S_OK},
      // The terminating zero needs its own place.
      {prop_variant{u"abc"}, 4, u"abc", winsys::S_OK},
      {prop_variant{u"abcd"}, 4, u"abc", winsys::STRSAFE_E_INSUFFICIENT_BUFFER},
      {prop_variant{std::int32_t{12345}}, 3, u"12", winsys::STRSAFE_E_INSUFFICIENT_BUFFER},
      {prop_variant{u"abc"}, 0, u"", winsys::E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Old text in the output shows that each call replaces it, even when the result is empty or an
    // error.
    std::u16string text = u"old";
    EXPECT_EQ(winsys::prop_variant_to_string(c.value, c.capacity, text), c.result);
    EXPECT_EQ(text, c.text);
  }
  // The C++ type of the value alone decides the tag, so a signed 1 and an unsigned 1 are told
  // apart.
  EXPECT_EQ(winsys::type_of(prop_variant{}), winsys::VT_EMPTY);
  EXPECT_EQ(winsys::type_of(prop_variant{std::int32_t{1}}), winsys::VT_I4);
  EXPECT_EQ(winsys::type_of(prop_variant{1u}), winsys::VT_UI4);
  EXPECT_EQ(winsys::type_of(prop_variant{1.0f}), winsys::VT_R4);
  EXPECT_EQ(winsys::type_of(prop_variant{u"x"}), winsys::VT_LPWSTR);
}

}  // namespace
