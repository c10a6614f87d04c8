// Installer descriptions, driver packages, the installation record and depot manifests: wire
// bytes checked against protoc, presence of message fields, the detection oneof and the JSON
// form in which manifests are read and the record is stored.

#include <gtest/gtest.h>

#include "json_mapping.h"
#include "schema_check.h"
#include "vexo/protocol/installer.pb.h"
#include "vexo/protocol/manifest.pb.h"

namespace vexo::protocol::installer {
namespace {

using google::protobuf::Descriptor;
using namespace test_support;

// Pins the field numbers, presence rules and JSON names of the installer and manifest messages.
// Tables of protobuf text and expected bytes cover writing, and two rows with unassigned field
// numbers cover data that the schema does not know. Further tests build or parse single messages
// to check presence, the detection oneof and the driver type enum. The JSON tests cover writing
// with and without defaults, then read manifests both with unknown keys ignored and with a reader
// that refuses them.
TEST(InstallerWire, BytesMatchProtoc) {
  // Tags join the field number and wire type, so register_library, field 21, needs two bytes: 21 *
  // 8 = 168 is written as A8 01. Mode 420 becomes A4 03, that is 36 + 3 * 128. An empty message
  // still takes a tag and a zero length, as in 22 00, and so differs from a missing one. Installer
  // and Installation number their like-named fields differently: user_uninstaller is field 4 in
  // the first and 3 in the second, so the bytes of one must not be read as the other.
  const wire_case cases[] = {
      {"product", "vexo.protocol.installer.Product",
       "guid: \"g\" name: \"n\" publisher: \"p\" icon: \"i\" link_about: \"a\" link_help: \"h\" version: \"v\"",
       "0A 01 67 12 01 6E 1A 01 70 22 01 69 2A 01 61 32 01 68 3A 01 76"},
      {"shortcut", "vexo.protocol.installer.Shortcut",
       "name: \"n\" description: \"d\" path: \"p\" on_start_menu: true on_desktop: true",
       "0A 01 6E 12 01 64 1A 01 70 20 01 28 01"},
      {"command_line", "vexo.protocol.installer.CommandLine",
       "executable: \"e\" arguments: \"a\" arguments: \"b c\"", "0A 01 65 12 01 61 12 03 62 20 63"},
      {"process_control", "vexo.protocol.installer.ProcessControl", "identifiers: \"a\" identifiers: \"b\"",
       "0A 01 61 0A 01 62"},
      {"file_register_library", "vexo.protocol.installer.Installer.File", "register_library: true", "A8 01 01"},
      {"file_owner_group_mode", "vexo.protocol.installer.Installer.File",
       "owner: \"o\" group: \"g\" mode: 420", "5A 01 6F 62 01 67 68 A4 03"},
      {"file", "vexo.protocol.installer.Installer.File",
       "source: \"bin/*.dll\" destination: \"{backend_root}\" sha256: \"h\" file_group: \"g\" "
       "disable_folder_tracking: true register_library: true",
       "0A 09 62 69 6E 2F 2A 2E 64 6C 6C 12 0E 7B 62 61 63 6B 65 6E 64 5F 72 6F 6F 74 7D 1A 01 68 22 01 67 28 01 A8 01 01"},
      {"launchable", "vexo.protocol.installer.Installer.Launchable",
       "command { } service: \"s\" as_agent: true as_console_user: true as_kernel: true display_name: \"d\" "
       "autostart: true",
       "0A 00 12 01 73 18 01 20 01 28 01 32 01 64 38 01"},
      {"detection_by_registry", "vexo.protocol.installer.Installer.Detection",
       "registry { registry_path: \"SOFTWARE/X\" registry_key: \"InstallPath\" executable: \"x.exe\" } "
       "path_append: \"bin\" landmark_files: \"a\" landmark_files: \"b\" tag: \"t\"",
       "1A 20 0A 0A 53 4F 46 54 57 41 52 45 2F 58 12 0B 49 6E 73 74 61 6C 6C 50 61 74 68 1A 05 78 2E 65 78 65 32 03 62 69 6E 3A 01 61 3A 01 62 42 01 74"},
      {"detection_by_other_tag", "vexo.protocol.installer.Installer.Detection", "another_tag: \"x\"", "12 01 78"},
      {"detection_by_bundle", "vexo.protocol.installer.Installer.Detection",
       "osx_bundle { bundle_id: \"b\" bundle_path: \"p\" }", "22 06 0A 01 62 12 01 70"},
      {"detection_by_empty_bundle", "vexo.protocol.installer.Installer.Detection", "osx_bundle { }", "22 00"},
      {"detection_by_steam", "vexo.protocol.installer.Installer.Detection", "steam { app_id: \"570\" }",
       "2A 05 0A 03 35 37 30"},
      {"empty_product_is_present", "vexo.protocol.installer.Installer", "product { }", "0A 00"},
      {"installer", "vexo.protocol.installer.Installer",
       "product { guid: \"g\" } installer { executable: \"i\" arguments: \"-a\" } uninstaller { } "
       "user_uninstaller { executable: \"u\" } user_repair { } process_control { identifiers: \"x\" } "
       "files { source: \"s\" destination: \"d\" } "
       "launchables { command { executable: \"e\" } service: \"svc\" as_kernel: true } "
       "driver_packages { package_name: \"p\" } shortcuts { name: \"n\" on_desktop: true } "
       "detection { file_path: \"f\" tag: \"t\" }",
       "0A 03 0A 01 67 12 07 0A 01 69 12 02 2D 61 1A 00 22 03 0A 01 75 2A 00 32 03 0A 01 78 "
       "3A 06 0A 01 73 12 01 64 42 0C 0A 03 0A 01 65 12 03 73 76 63 28 01 4A 03 0A 01 70 "
       "52 05 0A 01 6E 28 01 5A 06 0A 01 66 42 01 74"},
      {"driver_package", "vexo.protocol.installer.DriverPackage",
       "package_name: \"p\" drivers { type: INF source: \"s.inf\" destination: \"d\" version: \"1\" "
       "hardware_id: \"vexo_hw\" recreate_device_nodes: \"r\" restart_services: \"a\" restart_services: \"b\" } "
       "reboot_needed: true",
       "0A 01 70 12 21 08 01 12 05 73 2E 69 6E 66 1A 01 64 22 01 31 2A 07 76 65 78 6F 5F 68 77 32 01 72 3A 01 61 3A 01 62 "
       "18 01"},
      {"undeclared_driver_type", "vexo.protocol.installer.DriverPackage.Driver", "type: 7", "08 07"},
      {"driver_store", "vexo.protocol.installer.DriverStore",
       "driver_packages { package_name: \"a\" } driver_packages { }", "0A 03 0A 01 61 0A 00"},
      {"installation", "vexo.protocol.installer.Installation",
       "product { guid: \"g\" version: \"1.0\" } uninstaller { executable: \"u\" } "
       "process_control { identifiers: \"x\" } files { path: \"p\" sha256: \"h\" register_library: true } "
       "folders { path: \"f\" } services { service: \"s\" as_console_user: true command { executable: \"e\" } } "
       "drivers { package_name: \"d\" } shortcuts { name: \"n\" } renamed_items: \"r\" "
       "autostartables { name: \"a\" command { } }",
       "0A 08 0A 01 67 3A 03 31 2E 30 12 03 0A 01 75 2A 03 0A 01 78 32 09 0A 01 70 12 01 68 A8 01 01 "
       "3A 03 0A 01 66 42 0A 0A 01 73 10 01 1A 03 0A 01 65 4A 03 0A 01 64 52 03 0A 01 6E "
       "5A 01 72 62 05 0A 01 61 12 00"},
      {"installation_user_commands", "vexo.protocol.installer.Installation", "user_uninstaller { } user_repair { }",
       "1A 00 22 00"},
      {"installation_empty_entries", "vexo.protocol.installer.Installation",
       "files { } services { command { } }", "32 00 42 02 1A 00"},
      {"installed_file_register_library", "vexo.protocol.installer.Installation.File",
       "path: \"p\" register_library: true", "0A 01 70 A8 01 01"},
      {"installed_files_wrapper", "vexo.protocol.installer.Installation.Files", "file { path: \"p\" }",
       "0A 03 0A 01 70"},
      {"created_folders_wrapper", "vexo.protocol.installer.Installation.Folders", "folder { path: \"f\" }",
       "0A 03 0A 01 66"},
      {"services_wrapper", "vexo.protocol.installer.Installation.Services", "service { service: \"s\" }",
       "0A 03 0A 01 73"},
      {"manifest_present_but_empty_fields", "vexo.protocol.manifest.Manifest",
       "installer { } devices { } resources { } release_notes { }", "0A 00 12 00 1A 00 22 00"},
      {"manifest", "vexo.protocol.manifest.Manifest",
       "installer { product { guid: \"g\" } } devices { model_id: \"m\" resources { key: \"k\" src: \"s\" } } "
       "resources { key: \"r\" } release_notes { content: \"c\" }",
       "0A 05 0A 03 0A 01 67 12 0B 0A 01 6D 12 06 0A 01 6B 12 01 73 1A 03 0A 01 72 22 03 0A 01 63"},
  };
  for (const auto& c : cases) {
    // Names the row in failures that the shared helper reports from its own lines.
    SCOPED_TRACE(c);
    expect_wire_case(c);
  }
}

// Numbers without a field are kept free here on purpose of the check: if one were given to a new
// field, bytes already stored under it would be read as that field or be dropped as a mismatch.
TEST(InstallerWire, UnassignedNumbersStayUnknownAndSurvive) {
  const Descriptor& file = *Installer::File::descriptor();
  // Fields 1 to 5 and register_library at 21 lie outside this loop. Within it only owner, group
  // and mode, at 11 to 13, may be declared, so a new field in the range makes this check fail.
  for (int number = 6; number <= 20; ++number) {
    const bool assigned = number >= 11 && number <= 13;
    EXPECT_EQ(file.FindFieldByNumber(number) != nullptr, assigned) << number;
  }
  // The installed file record has path at 1, sha256 at 2 and register_library at 21, and the whole
  // span between them must stay empty. The last field has the same number as in Installer.File.
  for (int number = 3; number <= 20; ++number) {
    EXPECT_EQ(Installation::File::descriptor()->FindFieldByNumber(number), nullptr) << number;
  }

  // In both inputs the unknown field comes first and in both outputs it comes last, because the
  // writer puts declared fields before the unknown ones it has kept. The tag 32 is field 6 with a
  // length (6 * 8 + 2 = 50), and 18 is field 3 as a varint (3 * 8 = 24).
  const parse_case cases[] = {
      // Field 6 of Installer.File (string "x") and field 3 of Installation.File (varint 1).
      {"installer_file_field_6", "vexo.protocol.installer.Installer.File", "32 01 78 0A 01 73", "0A 01 73 32 01 78"},
      {"installed_file_field_3", "vexo.protocol.installer.Installation.File", "18 01 0A 01 70", "0A 01 70 18 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    expect_parse_case(c);
  }
}

// Message fields record whether they were set, apart from what they contain. Code can therefore
// tell a product with no details from no product at all, which plain string and bool fields do not
// allow.
TEST(InstallerSchema, MessageFieldsHavePresence) {
  Installer with_empty_product;
  // Tag 0A is field 1 with a length, and the length is 0, so the product is there but has no
  // content.
  ASSERT_TRUE(with_empty_product.ParseFromString(from_hex("0A 00")));
  EXPECT_TRUE(with_empty_product.has_product());
  // A separate object with empty input, so that nothing from the message above can affect the
  // checks for absence.
  Installer without;
  ASSERT_TRUE(without.ParseFromString(""));
  EXPECT_FALSE(without.has_product());
  EXPECT_FALSE(without.has_installer());
  EXPECT_FALSE(without.has_process_control());

  Installer::Launchable launchable;
  // The same two bytes mean something else here, since field 1 of a launchable is its command. A
  // launchable can thus have a command without an executable, and has_command() does not prove
  // that there is something to run.
  ASSERT_TRUE(launchable.ParseFromString(from_hex("0A 00")));
  EXPECT_TRUE(launchable.has_command());

  manifest::Manifest manifest;
  // An empty JSON object marks the field as present, just as a zero length does in the binary
  // form.
  ASSERT_TRUE(from_json(R"({"installer":{}})", &manifest).ok());
  EXPECT_TRUE(manifest.has_installer());
}

TEST(InstallerSchema, DetectionHoldsOneSourceOfItsValue) {
  Installer::Detection rule;
  rule.set_tag("t");
  rule.set_file_path("C:/x");
  // Taking the mutable registry is enough to switch the oneof, which discards the file path set
  // just before. Reading through mutable_registry() would therefore also change the rule, so code
  // that only looks should use the case and the plain getter.
  rule.mutable_registry()->set_registry_path("p");
  EXPECT_EQ(rule.detectionType_case(), Installer::Detection::kRegistry);
  // The member that lost its place reads as an empty string, not as the old path.
  EXPECT_EQ(rule.file_path(), "");
  // The tag is outside the oneof and survives the switch. The JSON names the chosen member
  // directly, and neither the oneof's own name nor the discarded file path appears.
  EXPECT_EQ(to_json(rule, false), R"({"registry":{"registryPath":"p"},"tag":"t"})");

  Installer::Detection none;
  // A new rule has no source at all, so code that switches on the case needs a branch for this
  // value.
  EXPECT_EQ(none.detectionType_case(), Installer::Detection::DETECTIONTYPE_NOT_SET);
}

TEST(InstallerSchema, DriverTypeIsOpenWithDeclaredRange) {
  // Declared types are 0 to 3. The loop runs on to 7 because that is the undeclared number used
  // below and in the tables.
  for (int type = -1; type <= 7; ++type) {
    EXPECT_EQ(DriverPackage::Driver::Type_IsValid(type), type >= 0 && type <= 3) << type;
  }
  DriverPackage::Driver driver;
  // Parsing accepts an undeclared type and keeps its number in the field. The parse result
  // therefore says nothing about the type being known, and code that branches on it has to call
  // Type_IsValid or provide a default branch.
  ASSERT_TRUE(driver.ParseFromString(from_hex("08 07")));
  // The cast compares plain numbers, as no enumerator exists for 7.
  EXPECT_EQ(static_cast<int>(driver.type()), 7);
  EXPECT_FALSE(DriverPackage::Driver::Type_IsValid(driver.type()));
}

TEST(InstallerJson, WritesAndReadsCanonicalMapping) {
  // The flag before the JSON text turns on writing of defaults. With it an empty list is written
  // as [] and an empty string as "", but unset message fields and oneof members are still left
  // out. That is why an empty installer shows just its five lists, and an empty manifest shows
  // devices and resources without installer or releaseNotes. Names are the lowerCamelCase forms of
  // the schema names, so changing a field's name alters this JSON even though its bytes stay the
  // same.
  const json_mapping_case cases[] = {
      {"product", "vexo.protocol.installer.Product", "guid: \"g\" link_about: \"a\" link_help: \"h\"", false,
       R"({"guid":"g","linkAbout":"a","linkHelp":"h"})"},
      {"shortcut with defaults", "vexo.protocol.installer.Shortcut", "name: \"n\" on_start_menu: true", true,
       R"({"name":"n","description":"","path":"","onStartMenu":true,"onDesktop":false})"},
      {"file with defaults", "vexo.protocol.installer.Installer.File", "register_library: true", true,
       R"({"source":"","destination":"","sha256":"","fileGroup":"","disableFolderTracking":false,)"
       R"("owner":"","group":"","mode":0,"registerLibrary":true})"},
      {"launchable", "vexo.protocol.installer.Installer.Launchable",
       "command { executable: \"e\" arguments: \"a\" } service: \"s\" as_console_user: true display_name: \"d\"", false,
       R"({"command":{"executable":"e","arguments":["a"]},"service":"s","asConsoleUser":true,"displayName":"d"})"},
      {"detection members under their own names", "vexo.protocol.installer.Installer.Detection",
       "another_tag: \"x\" path_append: \"bin\" landmark_files: \"a\" tag: \"t\"", false,
       R"({"anotherTag":"x","pathAppend":"bin","landmarkFiles":["a"],"tag":"t"})"},
      {"bundle rule", "vexo.protocol.installer.Installer.Detection", "osx_bundle { bundle_id: \"b\" }", false,
       R"({"osxBundle":{"bundleId":"b"}})"},
      {"steam rule", "vexo.protocol.installer.Installer.Detection", "steam { app_id: \"570\" } tag: \"t\"", false,
       R"({"steam":{"appId":"570"},"tag":"t"})"},
      {"installer with defaults", "vexo.protocol.installer.Installer", "", true,
       R"({"files":[],"launchables":[],"driverPackages":[],"shortcuts":[],"detection":[]})"},
      {"driver package", "vexo.protocol.installer.DriverPackage",
       "package_name: \"p\" drivers { type: INF source: \"s.inf\" hardware_id: \"h\" recreate_device_nodes: \"r\" "
       "restart_services: \"a\" } reboot_needed: true",
       false,
       R"({"packageName":"p","drivers":[{"type":"INF","source":"s.inf","hardwareId":"h",)"
       R"("recreateDeviceNodes":"r","restartServices":["a"]}],"rebootNeeded":true})"},
      {"undeclared driver type as a number", "vexo.protocol.installer.DriverPackage.Driver", "type: 7", false,
       R"({"type":7})"},
      {"driver with defaults", "vexo.protocol.installer.DriverPackage.Driver", "", true,
       R"({"type":"INVALID_TYPE","source":"","destination":"","version":"","hardwareId":"",)"
       R"("recreateDeviceNodes":"","restartServices":[]})"},
      {"driver store", "vexo.protocol.installer.DriverStore", "driver_packages { package_name: \"p\" }", false,
       R"({"driverPackages":[{"packageName":"p"}]})"},
      {"installation", "vexo.protocol.installer.Installation",
       "process_control { identifiers: \"x\" } files { path: \"p\" sha256: \"h\" register_library: true } "
       "services { service: \"s\" as_console_user: true } renamed_items: \"r\" autostartables { name: \"a\" }",
       false,
       R"({"processControl":{"identifiers":["x"]},"files":[{"path":"p","sha256":"h","registerLibrary":true}],)"
       R"("services":[{"service":"s","asConsoleUser":true}],"renamedItems":["r"],"autostartables":[{"name":"a"}]})"},
      {"installation with defaults", "vexo.protocol.installer.Installation", "", true,
       R"({"files":[],"folders":[],"services":[],"drivers":[],"shortcuts":[],"renamedItems":[],"autostartables":[]})"},
      {"manifest", "vexo.protocol.manifest.Manifest",
       "installer { product { guid: \"g\" } } devices { model_id: \"m\" resources { key: \"k\" src: \"s\" } } "
       "release_notes { content: \"c\" }",
       false,
       R"({"installer":{"product":{"guid":"g"}},"devices":[{"modelId":"m","resources":[{"key":"k","src":"s"}]}],)"
       R"("releaseNotes":{"content":"c"}})"},
      {"manifest with defaults", "vexo.protocol.manifest.Manifest", "", true, R"({"devices":[],"resources":[]})"},
  };
  for (const auto& c : cases) expect_json_mapping(c);
}

TEST(InstallerJson, ManifestsReadBothNamingsAndDropUnknownKeys) {
  // Two manifests that differ only in how keys or an enum value are spelled.
  struct equivalent_inputs {
    const char* a;
    const char* b;
  };
  const equivalent_inputs cases[] = {
      {R"({"installer":{"files":[{"source":"s","fileGroup":"g"}]}})",
       R"({"installer":{"files":[{"source":"s","file_group":"g"}]}})"},
      {R"({"releaseNotes":{"content":"c"}})", R"({"release_notes":{"content":"c"}})"},
      {R"({"devices":[{"modelId":"m"}]})", R"({"devices":[{"model_id":"m"}]})"},
      {R"({"installer":{"detection":[{"osxBundle":{"bundleId":"b"},"landmarkFiles":["x"]}]}})",
       R"({"installer":{"detection":[{"osx_bundle":{"bundle_id":"b"},"landmark_files":["x"]}]}})"},
      {R"({"installer":{"driverPackages":[{"drivers":[{"type":"INF"}]}]}})",
       R"({"installer":{"driver_packages":[{"drivers":[{"type":1}]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    manifest::Manifest a, b;
    // This reader skips keys it does not know, so a misspelled name gives no parse error. The
    // comparison below is what reveals it: if only fileGroup were recognised and file_group
    // skipped, the second message would lack the group and its bytes would differ.
    ASSERT_TRUE(parse_json_ignoring_unknown(c.a, &a));
    ASSERT_TRUE(parse_json_ignoring_unknown(c.b, &b));
    EXPECT_EQ(to_hex(a.SerializeAsString()), to_hex(b.SerializeAsString()));
    // If both spellings of releaseNotes were skipped, the two manifests would be empty and still
    // equal, which this check catches.
    EXPECT_FALSE(a.SerializeAsString().empty());
  }

  // Unknown keys stand at two depths, "checksum" inside a file entry and "future" at the top with
  // a nested object and list, so ignoring them has to work below the first level as well.
  const char* with_unknown_keys =
      R"({"installer":{"files":[{"source":"s","destination":"d","checksum":"x"}]},"future":{"a":[1]}})";
  manifest::Manifest manifest;
  ASSERT_TRUE(parse_json_ignoring_unknown(with_unknown_keys, &manifest));
  // Stops the test if the entry is missing, because files(0) below needs at least one element.
  ASSERT_EQ(manifest.installer().files_size(), 1);
  EXPECT_EQ(manifest.installer().files(0).destination(), "d");
  // Unknown JSON keys are lost for good, unlike unknown fields in the binary form, which are kept
  // and written again. Reading a newer manifest as JSON and saving it therefore removes whatever
  // this schema does not declare.
  EXPECT_EQ(to_json(manifest, false), R"({"installer":{"files":[{"source":"s","destination":"d"}]}})");
  // The same text is refused by from_json, so the choice of reader decides whether a manifest with
  // extra keys loads. The manifest's content is not used after this call.
  EXPECT_FALSE(from_json(with_unknown_keys, &manifest).ok());

  // A manifest may carry release notes alone. It still parses, so has_installer() has to be
  // checked before its installer is used, as the getter would return an empty one.
  manifest::Manifest notes_only;
  ASSERT_TRUE(parse_json_ignoring_unknown(R"({"releaseNotes":{"content":"c"}})", &notes_only));
  EXPECT_FALSE(notes_only.has_installer());
}

}  // namespace
}  // namespace vexo::protocol::installer
