/*
 * Checks how the JSON text of an audio device file becomes device descriptions, and how faulty
 * text is refused. One test reads the shared test devices and then a text that spells out the
 * value types and their limits. The other runs a table of faults, where the error must name the
 * place and the vector must stay empty. Both work on text in memory, without a machine root.
 */
#include "winsys/core_audio_device_file.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "core_audio_test_devices.h"

namespace {

using winsys::prop_variant;
using winsys::property_key;

// The result is dereferenced unchecked, so text must be a valid property key.
property_key key(const char* text) { return *winsys::parse_property_key(text); }

TEST(CoreAudioDeviceFile, DescribesEachDeviceWithItsValues) {
  std::vector<winsys::audio_device_description> devices;
  std::string error;
  ASSERT_TRUE(winsys::parse_audio_device_file(winsys_test::test_devices, devices, error)) << error;
  ASSERT_EQ(devices.size(), 4u);

  const auto& headset = devices[0];
  EXPECT_EQ(headset.id, winsys_test::headset_id);
  EXPECT_EQ(headset.flow, winsys::data_flow::render);
  EXPECT_EQ(headset.state, winsys::DEVICE_STATE_ACTIVE);
  EXPECT_EQ(headset.properties.at(key("{a45c254e-df1c-4efd-8020-67d146a850e0},14")),
            prop_variant{u"Kopfh\u00f6rer"});
  EXPECT_EQ(headset.properties.at(key("{83da6326-97a6-4088-9453-a1923f573b29},3")),
            prop_variant{u"{1}.USB\\VID_1234&PID_5678\\QZAUDIO_1"});
  // The comparison covers the type as well as the number: a signed 0 would not equal 0u.
  EXPECT_EQ(headset.properties.at(key("{4c4338da-9899-4709-a311-ab9cac0ea7b6},100")),
            prop_variant{0u});
  // Every endpoint has its GUID text, the id's last part.
  EXPECT_EQ(headset.properties.at(winsys::PKEY_AudioEndpoint_GUID),
            prop_variant{u"{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}"});
  // The three values above and the GUID text, with nothing else added.
  EXPECT_EQ(headset.properties.size(), 4u);

  const auto& microphone = devices[1];
  EXPECT_EQ(microphone.flow, winsys::data_flow::capture);
  EXPECT_EQ(microphone.state, winsys::DEVICE_STATE_ACTIVE);  // the default
  EXPECT_EQ(microphone.properties.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100")),
            prop_variant{std::int32_t{1}});
  EXPECT_EQ(microphone.properties.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},101")),
            prop_variant{0.25f});

  EXPECT_EQ(devices[2].state, winsys::DEVICE_STATE_DISABLED);
  // The one property is the GUID text that every endpoint has.
  EXPECT_EQ(devices[2].properties.size(), 1u);
  EXPECT_EQ(devices[3].state, winsys::DEVICE_STATE_UNPLUGGED);

  // A file may set the GUID text itself, and spell out every value type.
  ASSERT_TRUE(winsys::parse_audio_device_file(R"({"devices": [{
      "id": "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", "flow": "render",
      "state": "not_present",
      "properties": {
        "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},4": {"lpwstr": "{other}"},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},1": {"i4": -2147483648},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},2": {"ui4": 4294967295},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},3": {"r4": "NaN"},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},4": {"r4": "-Infinity"},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},5": {"r4": 3},
        "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},6": {"r4": -3.4028235e38}}}]})",
                                              devices, error))
      << error;
  // The second parse replaced the earlier four devices, so index 0 is now the device from the text
  // above.
  const auto& values = devices[0].properties;
  EXPECT_EQ(devices[0].state, winsys::DEVICE_STATE_NOTPRESENT);
  // A GUID text given in the file wins over the one taken from the id.
  EXPECT_EQ(values.at(winsys::PKEY_AudioEndpoint_GUID), prop_variant{u"{other}"});
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would
  // apply only after the literal is read.
  EXPECT_EQ(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},1")),
            prop_variant{std::int32_t{-2147483647 - 1}});
  EXPECT_EQ(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},2")), prop_variant{4294967295u});
  // NaN is not equal to itself, so comparing variants would fail here.
  EXPECT_TRUE(std::isnan(std::get<float>(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},3")))));
  EXPECT_EQ(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},4")),
            prop_variant{-INFINITY});
  // A whole number in the JSON is accepted for r4 and still becomes a float.
  EXPECT_EQ(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},5")), prop_variant{3.0f});
  // The decimal text lies slightly beyond FLT_MAX, about 3.40282347e38, but rounds to it. The
  // table below has 3.4028236e38, which is past the rounding limit and is refused.
  EXPECT_EQ(values.at(key("{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},6")), prop_variant{-FLT_MAX});

  // An empty list is valid and clears the devices of the earlier parse.
  ASSERT_TRUE(winsys::parse_audio_device_file(R"({"devices": []})", devices, error));
  EXPECT_TRUE(devices.empty());
}

TEST(CoreAudioDeviceFile, RefusesFaultsNamingWhereTheyAre) {
  // Left open after the flow so that a case can add members and close the brackets itself. The
  // 0.0.1 in the id goes with capture, which is why the same id with render is refused below.
  const std::string head = R"({"devices": [{"id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}", "flow": "capture")";
  // Puts one value under a fixed key and closes everything that head opened, so a fault can lie
  // only in the value.
  const auto with_value = [&](const std::string& value) {
    return head + R"(, "properties": {"{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},100": )" + value +
           "}}]}";
  };
  struct Case {
    std::string text;
    // A part of the expected message, or an empty text for a case that must be accepted.
    const char* error;
  };
  // The case that merely closes head must pass, which shows that the other cases built on head
  // fail through what they add. Keys and ids that differ only in letter case count as duplicates.
  // The integer cases sit one step outside each range, such as 2147483648 for i4.
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 as a signed number or into a valid
  // 4294967295 if cut to 32 bits.
  const Case cases[] = {
      {"", "parse error"},
      {"[]", "file: not a JSON object"},
      {R"({"devices": {}})", "file: no list \"devices\""},
      {R"({})", "file: no list \"devices\""},
      {R"({"devices": [], "extra": 1})", "file: unknown member \"extra\""},
      {R"({"devices": [1]})", "devices[0]: not an object"},
      {R"({"devices": [{"flow": "render"}]})", "devices[0]: no \"id\""},
      {R"({"devices": [{"id": 5, "flow": "render"}]})", "devices[0].id: not a string"},
      {R"({"devices": [{"id": "{0.0.0.00000000}.{x}", "flow": "render"}]})",
       "devices[0].id: not an endpoint id"},
      {R"({"devices": [{"id": "..\\..\\etc", "flow": "render"}]})",
       "devices[0].id: not an endpoint id"},
      {head + "}]}", ""},
      {R"({"devices": [{"id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}"}]})",
       "devices[0]: no \"flow\""},
      {R"({"devices": [{"id": "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}", "flow": "render"}]})",
       "devices[0].flow: not the direction the id names"},
      {head + R"(, "flow2": "x"}]})", "devices[0]: unknown member \"flow2\""},
      {head + R"(, "state": "on"}]})", "devices[0].state: not \"active\""},
      {head + R"(, "properties": []}]})", "devices[0].properties: not an object"},
      {head + R"(, "properties": {"{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293}": {"i4": 1}}}]})",
       "not a property key"},
      {head + R"(, "properties": {"{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293},1": {"i4": 1}, "{BA8CAF9F-6B5A-4DDE-830B-29E9EAF6E293},1": {"i4": 2}}}]})",
       "the same key as another member"},
      {with_value("1"), "not an object with one typed member"},
      {with_value(R"({"i4": 1, "r4": 1})"), "not an object with one typed member"},
      {with_value(R"({"i2": 1})"), "unknown type \"i2\""},
      {with_value(R"({"i4": 2147483648})"), "i4: not a number in the type's range"},
      {with_value(R"({"i4": -2147483649})"), "i4: not a number in the type's range"},
      {with_value(R"({"i4": 1.5})"), "i4: not a number in the type's range"},
      {with_value(R"({"i4": "1"})"), "i4: not a number in the type's range"},
      {with_value(R"({"ui4": -1})"), "ui4: not a number in the type's range"},
      {with_value(R"({"ui4": 4294967296})"), "ui4: not a number in the type's range"},
      {with_value(R"({"ui4": 18446744073709551615})"), "ui4: not a number in the type's range"},
      {with_value(R"({"r4": 1e39})"), "r4: not a float"},
      {with_value(R"({"r4": 3.4028236e38})"), "r4: not a float"},
      {with_value(R"({"r4": "nan"})"), "r4: not a float"},
      {with_value(R"({"r4": true})"), "r4: not a float"},
      {with_value(R"({"lpwstr": 1})"), "lpwstr: not a string"},
      {R"({"devices": [{"id": "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}", "flow": "render"},
                       {"id": "{0.0.0.00000000}.{8A1F7C52-3D0E-4B6A-9C21-5E7F0A9B1D34}", "flow": "render"}]})",
       "devices[1].id: the id of an earlier device"},
      {"{\"devices\": [{\"id\": \"\xff\", \"flow\": \"render\"}]}", "parse error"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no message or device is carried over from the one before.
    std::vector<winsys::audio_device_description> devices;
    std::string error;
    const bool valid = winsys::parse_audio_device_file(c.text, devices, error);
    if (*c.error == '\0') {
      EXPECT_TRUE(valid) << c.text << ": " << error;
      continue;
    }
    EXPECT_FALSE(valid) << c.text;
    // A substring is enough, since the message may also give the position or further detail.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    // This matters most for the duplicate id, where the first device is valid by itself: a failed
    // parse hands out no partial list.
    EXPECT_TRUE(devices.empty());
  }
}

}  // namespace
