// The integrations schema: its layout and imports in the generated pool, its wire form checked
// against protoc, oneofs, maps, merging, Any packing of InstanceInfo, and its JSON form.

#include "schema_check.h"

#include "vexo/protocol/integrations.pb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

namespace vexo::protocol::integrations {
namespace {

using namespace vexo::protocol::test_support;

// The path has to match the name protoc recorded in the file descriptor, since the layout checks
// look the schema up by it. It is a proto import path, not a path on disk.
const char kFile[] = "vexo/protocol/integrations.proto";

// Nested classes join their path with underscores; map entries end in _DoNotUse.
static_assert(std::is_final_v<Integration_LED_SDK_Entry>);
// A map entry class derives from Message only when the schema is built for the full runtime; a
// lite build would derive from MessageLite and stop here. The descriptor, JSON and Any checks
// below need that full runtime.
static_assert(std::is_base_of_v<google::protobuf::Message, Integration_IndividualApplicationPreferencesEntry_DoNotUse>);
static_assert(std::is_base_of_v<google::protobuf::Message, Integration_Action_Invoke_ParametersEntry_DoNotUse>);
static_assert(std::is_base_of_v<google::protobuf::Message, ActiveIntegrations_IntegrationsEntry_DoNotUse>);
static_assert(std::is_base_of_v<google::protobuf::Message, IntegrationStates_IntegrationsEntry_DoNotUse>);
static_assert(std::is_base_of_v<google::protobuf::Message, Install_CustomTagsEntry_DoNotUse>);
// A type nested three deep shows that the whole path is joined:
// Integration.ConfigOption.KeyInputValue becomes one flat class name at namespace scope.
static_assert(std::is_base_of_v<google::protobuf::Message, Integration_ConfigOption_KeyInputValue>);
static_assert(std::is_base_of_v<google::protobuf::Message, Integration_Action_Parameter_ListEntry>);

// Serializes with map entries sorted by key, so that messages with several entries can be compared
// byte for byte. SerializeAsString gives no such order, which is why the tests with more than one
// map entry come through here.
std::string deterministic(const google::protobuf::Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  // The flag belongs to this one coded stream, so it has to be set before the message is written
  // to it.
  out.SetSerializationDeterministic(true);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_TRUE(message.SerializeToCodedStream(&out));
  // The string stream hands out its buffer in blocks larger than the data, and the coded stream
  // holds on to the unused tail until it is trimmed or destroyed. The return value is taken before
  // the destructor runs, so without this call the result could end in surplus bytes.
  out.Trim();
  return bytes;
}

// The import list is compared in order, so swapping two import lines in the schema is enough to
// need a change here.
TEST(IntegrationsSchema, FileImportsApplicationsThenUtil) {
  expect_plain_proto3_file(kFile, "vexo.protocol.integrations",
                           {"vexo/protocol/applications.proto", "vexo/protocol/util.proto"});
}

// Pins the set and order of types, so adding, renaming or moving one in the schema means editing
// the lists and totals here together.
TEST(IntegrationsSchema, DeclaresItsTypesInOrder) {
  const std::string p = "vexo.protocol.integrations.";
  std::vector<std::string> messages;
  // The order is depth first: a type comes before the types nested in it, and those are finished
  // before its next sibling. Map entry types are listed too, because protoc generates a nested
  // message for each map field.
  for (const char* name : {
           "IntegrationManagerSettings", "Integration", "Integration.ApplicationPreferences",
           "Integration.ConfigOption", "Integration.ConfigOption.GroupValue", "Integration.ConfigOption.BoolValue",
           "Integration.ConfigOption.IntValue", "Integration.ConfigOption.FloatValue",
           "Integration.ConfigOption.StringValue", "Integration.ConfigOption.ColorValue",
           "Integration.ConfigOption.KeyInputValue", "Integration.Action", "Integration.Action.Parameter",
           "Integration.Action.Parameter.ListEntry", "Integration.Action.Parameter.Number",
           "Integration.Action.Parameter.Text", "Integration.Action.Invoke",
           "Integration.Action.Invoke.ParametersEntry", "Integration.Action.Register", "Integration.LED_SDK_Entry",
           "Integration.LCD_SDK_Entry", "Integration.QEL_SDK_Entry", "Integration.Action_SDK_Entry",
           "Integration.Wheel_SDK_Entry", "Integration.Vimbrel_Wheel_SDK_Entry",
           "Integration.IndividualApplicationPreferencesEntry", "InstanceInfo", "AllInstanceInfos",
           "IntegrationInstances", "ActiveIntegrations", "ActiveIntegrations.IntegrationsEntry", "Integrations",
           "IntegrationID", "IntegrationIDs", "EnabledStatus", "LaunchStatus", "IntegrationStates",
           "IntegrationStates.IntegrationState", "IntegrationStates.IntegrationsEntry", "SpecificConfigOption",
           "CommunityIntegration", "Install", "Install.CustomTagsEntry", "SDKIntegration", "SDKConfigOption", "OBS",
           "OBS.StatusUpdate", "LegacyWheel", "LegacyWheel.OperatingRange", "LegacyWheel.LEDS"}) {
    messages.push_back(p + name);
  }
  // In the enum list, a message's own enums come before those of its nested messages, so both
  // Integration enums precede the one inside Integration.Action.Parameter.
  const file_layout layout = layout_of(kFile);
  EXPECT_EQ(layout.messages, messages);
  EXPECT_EQ(layout.enums, (std::vector<std::string>{p + "Integration.IntegrationType", p + "Integration.LaunchType",
                                                    p + "Integration.Action.Parameter.ParameterType", p + "OBS.States"}));
  // The total catches a field added to or removed from an existing type, which the two name lists
  // above would not show.
  EXPECT_EQ(layout.fields, 170);

  // 45 declared messages, 5 map fields and their 5 entry types.
  int map_entries = 0;
  // Fields and entry types are counted apart. They must agree, since protoc makes one entry type
  // for each map field; a repeated field of an ordinary message raises neither count.
  int map_fields = 0;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& name : layout.messages) {
    const auto* type = pool->FindMessageTypeByName(name);
    // The pointer is dereferenced right below, so a name the pool does not know has to end the
    // test here.
    ASSERT_NE(type, nullptr) << name;
    map_entries += type->options().map_entry() ? 1 : 0;
    for (int i = 0; i < type->field_count(); ++i) map_fields += type->field(i)->is_map() ? 1 : 0;
  }
  // The comparison with the name list already fixes the size; this line ties it to the 45 + 5
  // split stated above, so the comment and the list cannot drift apart.
  EXPECT_EQ(layout.messages.size(), 50u);
  EXPECT_EQ(map_entries, 5);
  EXPECT_EQ(map_fields, 5);

  // The count is asserted before indexing because oneof_decl takes no out-of-range index. It also
  // includes the synthetic oneof that protoc makes for a proto3 optional field, so marking a field
  // of Integration optional would raise it above 2.
  const auto* integration = Integration::descriptor();
  ASSERT_EQ(integration->oneof_decl_count(), 2);
  EXPECT_EQ(integration->oneof_decl(0)->name(), "icon_type");
  EXPECT_EQ(integration->oneof_decl(1)->name(), "poster_type");
}

// Each pair probes the last declared number and the one after it, so appending a value to the enum
// flips the second check. IsValid tells whether a number is declared, not whether a field may hold
// it: proto3 enums are open, and the InstanceUndeclaredSdk case below writes 9 unchanged as 20 09.
TEST(IntegrationsSchema, EnumValidityFollowsTheDeclaredNumbers) {
  EXPECT_TRUE(Integration_Action_Parameter_ParameterType_IsValid(3));
  EXPECT_FALSE(Integration_Action_Parameter_ParameterType_IsValid(4));
  EXPECT_TRUE(Integration_IntegrationType_IsValid(6));
  EXPECT_FALSE(Integration_IntegrationType_IsValid(7));
  EXPECT_EQ(OBS_States_Name(OBS::INVALID_STATE), "INVALID_STATE");
}

// The fixture holds no state; it exists so that each case runs and is reported as a test of its
// own. A case gives a test name, the full message type, the message in text format and the
// expected bytes in hex.
class IntegrationsWire : public testing::TestWithParam<wire_case> {};

// Bytes come out in field number order, with a tag of number * 8 + wire type. For led_sdk, number
// 20 and wire type 2 give 162, which needs two varint bytes, A2 01; the empty message then adds
// length 00.
TEST_P(IntegrationsWire, MatchesProtoc) { expect_wire_case(GetParam()); }

// Plain proto3 fields at their default are left out, while a set oneof member or submessage is
// written even when empty: icon "" gives 3A 00, but instance_guid "" gives nothing. A negative
// int32 or enum is sign-extended to 64 bits, so -1 takes ten bytes. Larger numbers are varints
// with the low seven bits first: bitrate 6000 is 46 * 128 + 112, hence F0 2E. The last argument
// names each test after its case, so names must be unique and use characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrationsWire,
    testing::Values(
        wire_case{"IntegrationDefault", "vexo.protocol.integrations.Integration", "", ""},
        wire_case{"IntegrationEmptyLedSdk", "vexo.protocol.integrations.Integration", "led_sdk {}", "A2 01 00"},
        wire_case{"IntegrationHasInstallation", "vexo.protocol.integrations.Integration", "has_installation: true",
                  "F0 01 01"},
        wire_case{"IntegrationEmptyIcon", "vexo.protocol.integrations.Integration", "icon: \"\"", "3A 00"},
        wire_case{"IntegrationPosterUrl", "vexo.protocol.integrations.Integration",
                  "icon_url: \"i\" poster_url: \"p\" guid: \"g\" enabled: true is_official: true is_game: true",
                  "42 01 69 52 01 70 5A 01 67 60 01 68 01 70 01"},
        wire_case{"IntegrationUndeclaredLaunchType", "vexo.protocol.integrations.Integration", "launch_type: 7",
                  "78 07"},
        wire_case{"IntegrationNegativeLaunchType", "vexo.protocol.integrations.Integration", "launch_type: -1",
                  "78 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"IntegrationApplications", "vexo.protocol.integrations.Integration",
                  "target_application { name: \"n\" } supporting_application {} supported_application_ids: \"a\" "
                  "supported_application_ids: \"\" name: \"m\" author: \"w\" description: \"d\"",
                  "0A 03 12 01 6E 12 00 1A 01 61 1A 00 22 01 6D 2A 01 77 32 01 64"},
        wire_case{"IntegrationPreferences", "vexo.protocol.integrations.Integration",
                  "individual_application_preferences { key: \"k\" value { enabled: true } }",
                  "82 01 07 0A 01 6B 12 02 08 01"},
        wire_case{"IntegrationSdkEntries", "vexo.protocol.integrations.Integration",
                  "lcd_sdk { enabled: true } qel_sdk { instantiated_once: true } action_sdk {} wheel_sdk {} "
                  "vimbrel_wheel_sdk {} plugin_path: \"p\"",
                  "AA 01 02 08 01 B2 01 02 10 01 BA 01 00 C2 01 00 CA 01 00 92 02 01 70"},
        wire_case{"IntegrationInstallationTexts", "vexo.protocol.integrations.Integration",
                  "installation_message: \"i\" download_message: \"d\" download_url: \"u\"",
                  "FA 01 01 69 82 02 01 64 8A 02 01 75"},
        wire_case{"SdkEntryLists", "vexo.protocol.integrations.Integration",
                  "led_sdk { config_options {} } qel_sdk { config_options { key: \"k\" } } "
                  "action_sdk { actions { action_id: \"a\" } }",
                  "A2 01 02 1A 00 B2 01 05 1A 03 12 01 6B BA 01 05 1A 03 12 01 61"},
        wire_case{"ManagerSettings", "vexo.protocol.integrations.IntegrationManagerSettings", "allow_led_sdk: true",
                  "08 01"},
        wire_case{"Integrations", "vexo.protocol.integrations.Integrations", "integrations {}", "0A 00"},
        wire_case{"OptionEmptyBool", "vexo.protocol.integrations.Integration.ConfigOption", "bool_val {}", "32 00"},
        wire_case{"OptionGroupTree", "vexo.protocol.integrations.Integration.ConfigOption",
                  "display_order: 2 group_val { is_collapsed: true sub_values { key: \"k\" } }",
                  "20 02 2A 07 08 01 12 03 12 01 6B"},
        wire_case{"OptionColor", "vexo.protocol.integrations.Integration.ConfigOption",
                  "label: \"l\" full_key: \"f\" color_val { value { hex: \"\" } }",
                  "0A 01 6C 1A 01 66 52 04 12 02 1A 00"},
        wire_case{"OptionKeyInput", "vexo.protocol.integrations.Integration.ConfigOption",
                  "key_input_val { value: \"x\" }", "5A 03 12 01 78"},
        wire_case{"OptionString", "vexo.protocol.integrations.Integration.ConfigOption",
                  "string_val { default_value: \"d\" }", "4A 03 0A 01 64"},
        wire_case{"OptionFloat", "vexo.protocol.integrations.Integration.ConfigOption",
                  "float_val { use_max_value: true max_value: 1.5 }", "42 07 28 01 35 00 00 C0 3F"},
        wire_case{"IntValueNegativeMin", "vexo.protocol.integrations.Integration.ConfigOption.IntValue",
                  "min_value: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"IntValue", "vexo.protocol.integrations.Integration.ConfigOption.IntValue",
                  "default_value: 1 value: 2 use_min_value: true use_max_value: true max_value: 3",
                  "08 01 10 02 18 01 28 01 30 03"},
        wire_case{"SpecificEmptyOption", "vexo.protocol.integrations.SpecificConfigOption", "config_option {}",
                  "1A 00"},
        wire_case{"SpecificOption", "vexo.protocol.integrations.SpecificConfigOption",
                  "guid: \"g\" full_key_path: \"k\" sdk_type: QEL_CONTROL", "0A 01 67 12 01 6B 20 03"},
        wire_case{"SdkConfigOption", "vexo.protocol.integrations.SDKConfigOption",
                  "app_path: \"a\" default_config_option {} sdk_type: VIMBREL_WHEEL", "0A 01 61 1A 00 20 06"},
        wire_case{"ParameterNested", "vexo.protocol.integrations.Integration.Action.Parameter", "parameters {}",
                  "A2 01 00"},
        wire_case{"ParameterEmptyText", "vexo.protocol.integrations.Integration.Action.Parameter",
                  "parameter_type: TEXT text_entry {}", "20 03 3A 00"},
        wire_case{"ParameterAllKinds", "vexo.protocol.integrations.Integration.Action.Parameter",
                  "parameter_id: \"p\" error_message: \"e\" assignment_message: \"a\" parameter_type: NUMBER "
                  "list_selection {} list_selection { display_name: \"d\" value: \"v\" } number_entry {} text_entry {}",
                  "0A 01 70 12 01 65 1A 01 61 20 02 2A 00 2A 06 0A 01 64 12 01 76 32 00 3A 00"},
        wire_case{"ParameterListTree", "vexo.protocol.integrations.Integration.Action.Parameter",
                  "list_selection { parameters { parameter_id: \"x\" } }", "2A 05 1A 03 0A 01 78"},
        wire_case{"NumberMinFlagOnly", "vexo.protocol.integrations.Integration.Action.Parameter.Number",
                  "use_min_value: true min_value: 0", "10 01"},
        wire_case{"NumberValue", "vexo.protocol.integrations.Integration.Action.Parameter.Number", "value: 1.5",
                  "0D 00 00 C0 3F"},
        // protobuf 3.21 writes a float holding -0.0 (3.13 left it out).
        wire_case{"NumberNegativeZero", "vexo.protocol.integrations.Integration.Action.Parameter.Number",
                  "min_value: -0", "1D 00 00 00 80"},
        wire_case{"NumberMax", "vexo.protocol.integrations.Integration.Action.Parameter.Number",
                  "use_max_value: true max_value: 2", "20 01 2D 00 00 00 40"},
        wire_case{"Action", "vexo.protocol.integrations.Integration.Action",
                  "name: \"n\" action_icon: \"i\" parameters { number_entry {} }", "0A 01 6E 1A 01 69 22 02 32 00"},
        wire_case{"InvokeEmptyValue", "vexo.protocol.integrations.Integration.Action.Invoke",
                  "parameters { key: \"a\" value: \"\" }", "1A 05 0A 01 61 12 00"},
        wire_case{"Invoke", "vexo.protocol.integrations.Integration.Action.Invoke",
                  "action_id: \"a\" integration_guid: \"g\"", "0A 01 61 12 01 67"},
        wire_case{"RegisterEmptyInstance", "vexo.protocol.integrations.Integration.Action.Register", "instance {}",
                  "12 00"},
        wire_case{"InstanceEmptyGuid", "vexo.protocol.integrations.InstanceInfo", "integration_guid: \"\"", "0A 00"},
        wire_case{"Instance", "vexo.protocol.integrations.InstanceInfo",
                  "integration_identifier: \"i\" instance_guid: \"g\" sdk_type: LIGHTING", "12 01 69 1A 01 67 20 01"},
        wire_case{"InstanceDefaults", "vexo.protocol.integrations.InstanceInfo", "instance_guid: \"\" sdk_type: 0", ""},
        wire_case{"InstanceUndeclaredSdk", "vexo.protocol.integrations.InstanceInfo", "sdk_type: 9", "20 09"},
        wire_case{"InstanceNegativeSdk", "vexo.protocol.integrations.InstanceInfo", "sdk_type: -1",
                  "20 FF FF FF FF FF FF FF FF FF 01"},
        wire_case{"AllInstances", "vexo.protocol.integrations.AllInstanceInfos",
                  "instances_stack {} instances_stack { instance_guid: \"g\" }", "0A 00 0A 03 1A 01 67"},
        wire_case{"ActiveSdksPacked", "vexo.protocol.integrations.IntegrationInstances",
                  "active_sdks: [LIGHTING, ACTION]", "0A 02 01 04"},
        wire_case{"ActiveSdksEmpty", "vexo.protocol.integrations.IntegrationInstances", "", ""},
        wire_case{"ActiveIntegrations", "vexo.protocol.integrations.ActiveIntegrations",
                  "integrations { key: \"k\" value { active_sdks: LCD } }", "0A 08 0A 01 6B 12 03 0A 01 02"},
        wire_case{"IntegrationIds", "vexo.protocol.integrations.IntegrationIDs", "guids: \"a\" guids: \"\"",
                  "0A 01 61 0A 00"},
        wire_case{"IntegrationId", "vexo.protocol.integrations.IntegrationID", "guid: \"g\"", "0A 01 67"},
        wire_case{"EnabledStatus", "vexo.protocol.integrations.EnabledStatus",
                  "guid: \"g\" enabled: true application_id: \"a\" sdk_type: WHEEL", "0A 01 67 10 01 1A 01 61 20 05"},
        wire_case{"LaunchStatus", "vexo.protocol.integrations.LaunchStatus", "guid: \"g\" launch_type: ON_FOCUS",
                  "0A 01 67 10 03"},
        wire_case{"IntegrationStates", "vexo.protocol.integrations.IntegrationStates",
                  "integrations { key: \"k\" value { installed: true } }", "0A 07 0A 01 6B 12 02 08 01"},
        wire_case{"Community", "vexo.protocol.integrations.CommunityIntegration",
                  "name: \"n\" description: \"d\" download_url: \"u\"", "0A 01 6E 12 01 64 1A 01 75"},
        wire_case{"Install", "vexo.protocol.integrations.Install",
                  "guid: \"g\" custom_tags { key: \"a\" value: \"\" }", "0A 01 67 12 05 0A 01 61 12 00"},
        wire_case{"SdkEmptyAppPath", "vexo.protocol.integrations.SDKIntegration", "app_path: \"\"", "0A 00"},
        wire_case{"SdkDefaults", "vexo.protocol.integrations.SDKIntegration",
                  "manual_registration: false integration_type: INVALID_TYPE", ""},
        wire_case{"Sdk", "vexo.protocol.integrations.SDKIntegration",
                  "integration_identifier: \"i\" name: \"n\" author: \"a\" description: \"d\" icon: \"c\" "
                  "poster: \"p\" manual_registration: true integration_type: ACTION",
                  "12 01 69 1A 01 6E 22 01 61 2A 01 64 32 01 63 3A 01 70 40 01 50 04"},
        wire_case{"ObsEmpty", "vexo.protocol.integrations.OBS", "", ""},
        wire_case{"ObsStatus", "vexo.protocol.integrations.OBS.StatusUpdate",
                  "current_state: RECORDING in_studio_mode: true bitrate: 6000 framerate: -1 uptime: \"u\" "
                  "active_profile: \"p\" active_collection: \"c\" active_scene: \"s\"",
                  "08 03 10 01 18 F0 2E 20 FF FF FF FF FF FF FF FF FF 01 2A 01 75 3A 01 70 42 01 63 4A 01 73"},
        wire_case{"ObsCpuUsage", "vexo.protocol.integrations.OBS.StatusUpdate", "cpu_usage: 0.5",
                  "31 00 00 00 00 00 00 E0 3F"},
        wire_case{"ObsCpuUsageNaN", "vexo.protocol.integrations.OBS.StatusUpdate", "cpu_usage: nan",
                  "31 00 00 00 00 00 00 F8 7F"},
        // protobuf 3.21 writes a double holding -0.0 (3.13 left it out).
        wire_case{"ObsCpuUsageNegativeZero", "vexo.protocol.integrations.OBS.StatusUpdate", "cpu_usage: -0",
                  "31 00 00 00 00 00 00 00 80"},
        wire_case{"WheelEmptyRange", "vexo.protocol.integrations.LegacyWheel", "operating_range { value: 0 }",
                  "1A 00"},
        wire_case{"Wheel", "vexo.protocol.integrations.LegacyWheel",
                  "product_id: -1 device_instance: \"d\" operating_range { value: 900 } "
                  "leds { rpm_current: 1 rpm_first: 1 rpm_redline: 1 }",
                  "08 FF FF FF FF FF FF FF FF FF 01 12 01 64 1A 03 08 84 07 "
                  "22 0F 0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F"}),
    [](const testing::TestParamInfo<wire_case>& info) { return std::string(info.param.name); });

// These cases start from bytes instead of text because several inputs are legal on the wire but
// never written by the generated code, such as two members of one oneof or a map entry without its
// value.
class IntegrationsParse : public testing::TestWithParam<parse_case> {};

// A case holds the bytes to read and the bytes expected when the result is written again, so what
// the parser dropped, merged or reordered shows up in the second string.
TEST_P(IntegrationsParse, MatchesProtoc) { expect_parse_case(GetParam()); }

// Unknown fields are kept but written after the known ones: 88 01 05 is number 17 and moves behind
// A2 01 00. A submessage that occurs twice is merged, so led_sdk lengths 2 and 5 become a single 7
// with both options. Of two members of a oneof, the later one stays. A map entry is written back
// with both key and value, so 0A 01 6B grows by 12 00 and its length from 3 to 5. Packed and
// unpacked enum lists are both read, then written packed.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrationsParse,
    testing::Values(
        // Numbers 17 to 19 and 26 to 29 are not fields of Integration.
        parse_case{"UnusedNumbersKept", "vexo.protocol.integrations.Integration", "88 01 05 A2 01 00 E8 01 01",
                   "A2 01 00 88 01 05 E8 01 01"},
        parse_case{"RepeatedSdkEntryMerges", "vexo.protocol.integrations.Integration",
                   "A2 01 02 1A 00 A2 01 05 1A 03 12 01 6B", "A2 01 07 1A 00 1A 03 12 01 6B"},
        parse_case{"LastIconMemberWins", "vexo.protocol.integrations.Integration", "3A 01 61 42 01 62 52 01 70 4A 00",
                   "42 01 62 4A 00"},
        parse_case{"PreferenceWithoutValue", "vexo.protocol.integrations.Integration", "82 01 03 0A 01 6B",
                   "82 01 05 0A 01 6B 12 00"},
        parse_case{"LastOptionKindWins", "vexo.protocol.integrations.Integration.ConfigOption", "2A 00 32 02 08 01",
                   "32 02 08 01"},
        parse_case{"LastIdentificationWins", "vexo.protocol.integrations.InstanceInfo", "12 01 69 0A 01 67",
                   "0A 01 67"},
        parse_case{"UnpackedSdks", "vexo.protocol.integrations.IntegrationInstances", "08 01 08 04", "0A 02 01 04"},
        parse_case{"MixedSdks", "vexo.protocol.integrations.IntegrationInstances", "0A 01 01 08 04 0A 01 06",
                   "0A 03 01 04 06"},
        parse_case{"ActiveEntryWithoutValue", "vexo.protocol.integrations.ActiveIntegrations", "0A 03 0A 01 6B",
                   "0A 05 0A 01 6B 12 00"},
        parse_case{"StateEntryWithoutValue", "vexo.protocol.integrations.IntegrationStates", "0A 03 0A 01 6B",
                   "0A 05 0A 01 6B 12 00"},
        parse_case{"InvokeEntryWithoutValue", "vexo.protocol.integrations.Integration.Action.Invoke", "1A 03 0A 01 61",
                   "1A 05 0A 01 61 12 00"},
        parse_case{"InstallEntryWithoutKey", "vexo.protocol.integrations.Install", "12 03 12 01 76",
                   "12 05 0A 00 12 01 76"},
        // Number 9 is not a field of SDKIntegration.
        parse_case{"SdkFieldNineKept", "vexo.protocol.integrations.SDKIntegration", "48 01 0A 01 61 50 04",
                   "0A 01 61 50 04 48 01"},
        parse_case{"LastSdkIdentificationWins", "vexo.protocol.integrations.SDKIntegration", "0A 01 61 12 00",
                   "12 00"},
        parse_case{"ObsKeepsUnknown", "vexo.protocol.integrations.OBS", "08 01", "08 01"}),
    [](const testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// protoc's own decoder lists every entry read, so these are checked through the generated classes.
TEST(IntegrationsSchema, DuplicateMapKeysKeepTheLaterValue) {
  // A later entry replaces the earlier value instead of merging into it. In the first case, "k"
  // arrives with enabled true and then with an empty value, and the result is the empty value; a
  // singular submessage sent twice would have kept enabled true.
  const struct {
    const char* type;
    const char* in_hex;
    const char* out_hex;
  } cases[] = {
      {"vexo.protocol.integrations.Integration", "82 01 07 0A 01 6B 12 02 08 01 82 01 05 0A 01 6B 12 00",
       "82 01 05 0A 01 6B 12 00"},
      {"vexo.protocol.integrations.ActiveIntegrations", "0A 08 0A 01 6B 12 03 0A 01 01 0A 08 0A 01 6B 12 03 0A 01 02",
       "0A 08 0A 01 6B 12 03 0A 01 02"},
      {"vexo.protocol.integrations.IntegrationStates", "0A 07 0A 01 6B 12 02 08 01 0A 03 0A 01 6B",
       "0A 05 0A 01 6B 12 00"},
      {"vexo.protocol.integrations.Integration.Action.Invoke", "1A 05 0A 01 61 12 00 1A 06 0A 01 61 12 01 62",
       "1A 06 0A 01 61 12 01 62"},
      {"vexo.protocol.integrations.Install", "12 06 0A 01 61 12 01 62 12 03 0A 01 61", "12 05 0A 01 61 12 00"},
  };
  for (const auto& c : cases) {
    auto message = new_message(c.type);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->ParseFromString(from_hex(c.in_hex))) << c.type;
    // One entry is left in each result, so the unspecified map order cannot affect the bytes and
    // the plain serializer is enough.
    EXPECT_EQ(to_hex(message->SerializeAsString()), c.out_hex) << c.type;
  }
}

TEST(IntegrationsSchema, StringsMustBeUtf8) { expect_strings_checked(kFile); }

// Strings inside map entries are checked as well as direct fields. The byte FF occurs nowhere in
// valid UTF-8, so one such byte makes the whole parse fail. Where the map value is a message, the
// key is the string under test.
TEST(IntegrationsSchema, MapKeysAndValuesMustBeUtf8) {
  const struct {
    const char* type;
    const char* hex;
  } cases[] = {
      {"vexo.protocol.integrations.Install", "12 05 0A 01 FF 12 00"},
      {"vexo.protocol.integrations.Install", "12 05 0A 00 12 01 FF"},
      {"vexo.protocol.integrations.Integration.Action.Invoke", "1A 05 0A 01 61 12 01 FF"},
      {"vexo.protocol.integrations.ActiveIntegrations", "0A 03 0A 01 FF"},
      {"vexo.protocol.integrations.IntegrationStates", "0A 03 0A 01 FF"},
      {"vexo.protocol.integrations.Integration", "82 01 03 0A 01 FF"},
  };
  for (const auto& c : cases) {
    auto message = new_message(c.type);
    ASSERT_NE(message, nullptr);
    // Protobuf logs an error for the bad string, so the capture is set up before the parse and
    // lives for one case.
    log_capture log;
    EXPECT_FALSE(message->ParseFromString(from_hex(c.hex))) << c.type << " " << c.hex;
  }

  // Writing is more lenient than parsing: the bad key is reported in the log, yet the bytes are
  // still produced. Code that fills such a map can therefore send a message that its receiver will
  // refuse.
  Install install;
  (*install.mutable_custom_tags())["\xFF"] = "";
  // The capture has to exist before the message is serialized, because the error is logged during
  // that call.
  log_capture log;
  EXPECT_EQ(to_hex(install.SerializeAsString()), "12 05 0A 01 FF 12 00");
  // The log names the field by its full path through the generated entry type, which tells a bad
  // key from a bad value.
  EXPECT_NE(log.text().find("vexo.protocol.integrations.Install.CustomTagsEntry.key"), std::string::npos)
      << log.text();
}

// The keys are inserted in reverse, "b" before "a", so that output in insertion order would fail.
TEST(IntegrationsSchema, MapsSerializeSortedWhenDeterministic) {
  Install install;
  (*install.mutable_custom_tags())["b"] = "1";
  (*install.mutable_custom_tags())["a"] = "";
  EXPECT_EQ(to_hex(deterministic(install)), "12 05 0A 01 61 12 00 12 06 0A 01 62 12 01 31");

  // For "y", operator[] alone creates the entry with a default value. It is written as 79 followed
  // by 12 00, and sorted ahead of "z".
  Integration integration;
  (*integration.mutable_individual_application_preferences())["z"].set_enabled(true);
  (*integration.mutable_individual_application_preferences())["y"];
  EXPECT_EQ(to_hex(deterministic(integration)), "82 01 05 0A 01 79 12 00 82 01 07 0A 01 7A 12 02 08 01");
}

// Setting one member of a oneof clears the member set before it, while the icon and poster groups
// stay independent of each other.
TEST(IntegrationsSchema, OneofMembersReplaceEachOther) {
  Integration integration;
  integration.set_icon("i");
  integration.set_icon_url("u");
  EXPECT_EQ(integration.icon_type_case(), Integration::kIconUrl);
  EXPECT_FALSE(integration.has_icon());
  integration.set_poster("p");
  integration.set_poster_url("q");
  EXPECT_EQ(integration.poster_type_case(), Integration::kPosterUrl);
  // Clears whichever icon member is set, here icon_url, without the caller having to know which
  // one it is.
  integration.clear_icon_type();
  EXPECT_EQ(integration.icon_type_case(), Integration::ICON_TYPE_NOT_SET);

  Integration_ConfigOption option;
  // Builds a group within a group, so that switching to another kind has to discard a whole tree
  // and not just one value.
  option.mutable_group_val()->add_sub_values()->mutable_group_val()->add_sub_values();
  option.mutable_int_val();
  // The case enum uses field numbers, so 7 is the number of int_val. Merely calling
  // mutable_int_val selected it, although the value itself is still empty, as the last check on
  // this option shows.
  EXPECT_EQ(option.value_types_case(), 7);
  EXPECT_FALSE(option.has_group_val());
  EXPECT_EQ(option.int_val().SerializeAsString(), "");

  // app_path and integration_identifier share a oneof. Were they separate fields, 0A 01 61 would
  // come before these bytes.
  SDKIntegration sdk;
  sdk.set_app_path("a");
  sdk.set_integration_identifier("i");
  EXPECT_EQ(to_hex(sdk.SerializeAsString()), "12 01 69");
}

// When both sides hold the same message kind, the two are merged field by field; when the kinds
// differ, the source's kind replaces the target's.
TEST(IntegrationsSchema, MergeFollowsTheKindOfTheSource) {
  Integration_ConfigOption target;
  target.mutable_group_val()->add_sub_values()->set_key("t");
  Integration_ConfigOption source;
  source.mutable_group_val()->add_sub_values()->set_key("s1");
  source.mutable_group_val()->add_sub_values()->set_key("s2");
  target.MergeFrom(source);
  // Repeated fields append, so one "t" and then "s1" and "s2" make 3, with the target's own
  // element first. The size is asserted because the next lines index into the list.
  ASSERT_EQ(target.group_val().sub_values_size(), 3);
  EXPECT_EQ(target.group_val().sub_values(0).key(), "t");
  EXPECT_EQ(target.group_val().sub_values(2).key(), "s2");

  Integration_ConfigOption bool_source;
  bool_source.mutable_bool_val()->set_value(true);
  // The target still holds its group here, and merging a bool option drops all three sub values.
  target.MergeFrom(bool_source);
  EXPECT_EQ(target.value_types_case(), Integration_ConfigOption::kBoolVal);
  EXPECT_TRUE(target.bool_val().value());

  Integration_ConfigOption color;
  color.mutable_color_val()->mutable_value()->set_hex("#fff");
  // Copying keeps submessage presence: the value that was set exists in the copy, and the default
  // value that was never touched is still absent.
  const Integration_ConfigOption copy(color);
  EXPECT_TRUE(copy.color_val().has_value());
  EXPECT_FALSE(copy.color_val().has_default_value());

  Integration named;
  named.set_name("n");
  named.set_enabled(true);
  // An empty source changes nothing, since proto3 merge skips scalars and strings at their
  // default. A merge therefore cannot switch enabled back to false or blank a name.
  named.MergeFrom(Integration());
  EXPECT_EQ(named.name(), "n");
  EXPECT_TRUE(named.enabled());
}

// These number fields have no presence, so a bound of 0 in the source cannot be told from one
// never set, and it does not overwrite the target.
TEST(IntegrationsSchema, NumberMergeKeepsSetBounds) {
  Integration_Action_Parameter_Number target;
  target.set_use_min_value(true);
  target.set_min_value(2.0f);
  Integration_Action_Parameter_Number source;
  // Explicitly setting 0.0 leaves the source equal to an empty message. The merge keeps 2.0, and
  // it keeps use_min_value true because the source's false is skipped as well.
  source.set_min_value(0.0f);
  target.MergeFrom(source);
  EXPECT_TRUE(target.use_min_value());
  EXPECT_EQ(target.min_value(), 2.0f);

  // protobuf 3.21 merges a -0.0, which 3.13 skipped like 0.0.
  source.set_min_value(-0.0f);
  target.MergeFrom(source);
  // -0.0 == 0.0 is true in floating point, so an equality check could not tell whether the sign
  // arrived; signbit can.
  EXPECT_TRUE(std::signbit(target.min_value()));
}

// Merging maps works per key and replaces the whole value. The lists under "k" are not joined, so
// one SDK remains and it is the source's, whereas a plain repeated field appends.
TEST(IntegrationsSchema, MapAndListMergesReplaceAndAppend) {
  ActiveIntegrations target;
  (*target.mutable_integrations())["k"].add_active_sdks(Integration::LCD);
  ActiveIntegrations source;
  (*source.mutable_integrations())["k"].add_active_sdks(Integration::LIGHTING);
  target.MergeFrom(source);
  ASSERT_EQ(target.integrations().at("k").active_sdks_size(), 1);
  EXPECT_EQ(target.integrations().at("k").active_sdks(0), Integration::LIGHTING);

  AllInstanceInfos stack;
  stack.add_instances_stack()->set_instance_guid("g");
  // A message must not be merged into itself, so the source is a separate copy. Both hold an
  // instance with guid "g", and the result has 2 because appending does not remove duplicates.
  AllInstanceInfos more(stack);
  stack.MergeFrom(more);
  EXPECT_EQ(stack.instances_stack_size(), 2);

  // Same rule as for Integration above: false is the default, so it is skipped and the target
  // stays enabled.
  EnabledStatus enabled;
  enabled.set_enabled(true);
  enabled.MergeFrom(EnabledStatus());
  EXPECT_TRUE(enabled.enabled());
}

// Each group adds two nesting levels (option, group); the parser stops at 100.
std::string nested_groups(int depth) {
  // The root owns the whole tree; the pointer beside it walks down to the option that gets the
  // next group.
  Integration_ConfigOption root;
  Integration_ConfigOption* option = &root;
  for (int i = 0; i < depth; ++i) {
    // Numbers each level so that a test can tell where it is in the tree. Level 0 has the default
    // value and so leaves no bytes.
    option->set_display_order(static_cast<unsigned>(i));
    auto* group = option->mutable_group_val();
    group->add_sub_values()->set_key("first");
    // The second child carries the next level and the first stays a leaf, so the chain runs
    // through index 1. The pointer remains valid because repeated messages are stored by pointer.
    // After the last pass it refers to an empty option.
    option = group->add_sub_values();
  }
  return root.SerializeAsString();
}

// Ten groups make about 20 nested levels, well below the limit, and must survive a round trip
// unchanged. Sixty make about 120 and must be refused.
TEST(IntegrationsSchema, OptionTreesParseUpToTheRecursionLimit) {
  const std::string shallow = nested_groups(10);
  Integration_ConfigOption parsed;
  ASSERT_TRUE(parsed.ParseFromString(shallow));
  EXPECT_EQ(parsed.SerializeAsString(), shallow);
  EXPECT_EQ(parsed.group_val().sub_values(0).key(), "first");
  // Follows index 1 twice, from level 0 to 1 to 2, where the loop stored display order 2.
  EXPECT_EQ(parsed.group_val().sub_values(1).group_val().sub_values(1).display_order(), 2u);

  // The limit applies to parsing and not to writing, so the oversized tree can be serialized first
  // and is then rejected as input.
  EXPECT_FALSE(parsed.ParseFromString(nested_groups(60)));
}

// Follows one message through Any in both directions: packing, JSON, unpacking under other type
// URLs, and JSON back to Any.
TEST(IntegrationsSchema, InstanceInfoPacksIntoAny) {
  InstanceInfo info;
  info.set_integration_guid("g");
  info.set_instance_guid("i");
  info.set_sdk_type(Integration::LCD);

  google::protobuf::Any any;
  any.PackFrom(info);
  EXPECT_EQ(any.type_url(), "type.googleapis.com/vexo.protocol.integrations.InstanceInfo");
  // In JSON an Any is written as its inner message with an added @type member, so the converter
  // has to find the type by name and decode the payload. The enum appears as its name.
  EXPECT_EQ(to_json(any, false),
            R"({"@type":"type.googleapis.com/vexo.protocol.integrations.InstanceInfo",)"
            R"("integrationGuid":"g","instanceGuid":"i","sdkType":"LCD"})");

  // Unpacking compares the part after the last slash with the full message name, so a different
  // host in front of it still matches.
  any.set_type_url("vexo.example/vexo.protocol.integrations.InstanceInfo");
  InstanceInfo unpacked;
  ASSERT_TRUE(any.UnpackTo(&unpacked));
  const InstanceInfo copy(unpacked);
  EXPECT_EQ(copy.integration_identification_case(), InstanceInfo::kIntegrationGuid);
  EXPECT_EQ(copy.integration_guid(), "g");
  EXPECT_EQ(copy.instance_guid(), "i");
  EXPECT_EQ(copy.sdk_type(), Integration::LCD);

  EnabledStatus other;
  // The type name does not match EnabledStatus, so the payload is not parsed at all, although its
  // bytes could be read as fields of another message.
  EXPECT_FALSE(any.UnpackTo(&other));
  // One extra letter shows that the name must match exactly and not just by its beginning.
  any.set_type_url("type.googleapis.com/vexo.protocol.integrations.InstanceInfoX");
  EXPECT_FALSE(any.UnpackTo(&unpacked));
  any.set_type_url("type.googleapis.com/vexo.protocol.integrations.InstanceInfo");
  // With the right type restored, the failure now comes from the payload: 0A 01 FF is
  // integration_guid with one byte that is not UTF-8. A false result from UnpackTo can thus mean
  // either a wrong type or bad data.
  any.set_value(from_hex("0A 01 FF"));
  {
    // The inner scope ends the capture here, so anything logged by the later steps is not
    // swallowed.
    log_capture log;
    EXPECT_FALSE(any.UnpackTo(&unpacked));
  }

  google::protobuf::Any from_json_any;
  ASSERT_TRUE(from_json(R"({"@type":"type.googleapis.com/vexo.protocol.integrations.InstanceInfo",)"
                        R"("integrationIdentifier":"x","sdkType":"ACTION"})",
                        &from_json_any)
                  .ok());
  // Unpacking clears the target first, so nothing from the earlier uses of this object is left and
  // the oneof now reports the identifier.
  ASSERT_TRUE(from_json_any.UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.integration_identification_case(), InstanceInfo::kIntegrationIdentifier);
  EXPECT_EQ(unpacked.sdk_type(), Integration::ACTION);
}

// Members appear in field number order, not in the order they are set: launch_type is set last but
// has number 15, so it precedes the map at 16 and vimbrel_wheel_sdk at 25.
TEST(IntegrationsJson, UsesLowerCamelCaseMapsAndOneofs) {
  Integration integration;
  integration.add_supported_application_ids("a");
  // An empty icon is still a chosen oneof member, so it must appear in the JSON, unlike an
  // ordinary string field at its default.
  integration.set_icon("");
  integration.mutable_vimbrel_wheel_sdk()->set_instantiated_once(true);
  (*integration.mutable_individual_application_preferences())["k"].set_enabled(true);
  integration.set_launch_type(Integration::ON_STARTUP);
  const std::string json =
      R"({"supportedApplicationIds":["a"],"icon":"","launchType":"ON_STARTUP",)"
      R"("individualApplicationPreferences":{"k":{"enabled":true}},"vimbrelWheelSdk":{"instantiatedOnce":true}})";
  EXPECT_EQ(to_json(integration, false), json);

  // Reading the text back has to restore the choice as well as the values: "icon":"" selects the
  // icon member again.
  Integration parsed;
  ASSERT_TRUE(from_json(json, &parsed).ok());
  EXPECT_EQ(parsed.icon_type_case(), Integration::kIcon);
  EXPECT_TRUE(parsed.individual_application_preferences().at("k").enabled());

  InstanceInfo info;
  info.set_integration_guid("");
  // With defaults printed, 3.21 writes the other fields ahead of the oneof member.
  EXPECT_EQ(to_json(info, true), R"({"instanceGuid":"","sdkType":"INVALID_TYPE","integrationGuid":""})");

  // The fields are set in reverse of their numbers, and the output still has currentState, number
  // 1, before cpuUsage, number 6. 0.25 has an exact binary form, so its printed text does not
  // depend on rounding.
  OBS_StatusUpdate status;
  status.set_cpu_usage(0.25);
  status.set_current_state(OBS::STREAMING);
  EXPECT_EQ(to_json(status, false), R"({"currentState":"STREAMING","cpuUsage":0.25})");
}

}  // namespace
}  // namespace vexo::protocol::integrations
