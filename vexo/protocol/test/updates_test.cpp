// The update pipeline's schema: wire bytes checked against protoc, the JSON mapping the stored
// files and the updates routes use, the map of placeholder tags and the open enums.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "json_mapping.h"
#include "protoc_peer.h"
#include "schema_check.h"
#include "vexo/protocol/updates.pb.h"

namespace vexo::protocol::updates {
namespace {

using namespace test_support;

// Each row is checked in both directions by the generated class and by protoc. The rows hold at
// most one map entry, because the order of several is not fixed in plain serialization. Rows with
// an empty hex column pin that proto3 writes nothing for zero values, even when the text sets
// them.
TEST(UpdatesWire, BytesMatchProtoc) {
  // In the hex, a tag is field number * 8 + wire type. error_code: -1 is tag 18 (field 3, varint)
  // and ten bytes, because a negative int32 is sign-extended to 64 bits. In status_with_progress,
  // 12 15 opens field 2 with 21 bytes: 5 for each float, 4 for download_size, 5 for expected_size
  // and 2 for type. percent 50 is 0x42480000, stored low byte first as 00 00 48 42. An empty
  // submessage is still written, as the 22 00 that ends the depository row. The doubled backslash
  // in "ab\\377" leaves the octal escape to the text parser, which makes it FF.
  const wire_case cases[] = {
      {"empty_status", "vexo.protocol.updates.Status", "", ""},
      {"negative_error_code", "vexo.protocol.updates.Status", "state: UPDATER_ERROR error_code: -1",
       "08 0B 18 FF FF FF FF FF FF FF FF FF 01"},
      {"undeclared_state", "vexo.protocol.updates.Status", "state: 13", "08 0D"},
      {"status_with_progress", "vexo.protocol.updates.Status",
       "state: UPDATE_DOWNLOADING progress { percent: 50 rate: 1 download_size: 1048576 "
       "expected_size: 2097152 type: UNCOMPRESS } error_message: \"e\" retry_countdown: 300",
       "08 05 12 15 0D 00 00 48 42 15 00 00 80 3F 18 80 80 40 20 80 80 80 01 28 01 "
       "22 01 65 28 AC 02"},
      {"channel", "vexo.protocol.updates.Channel",
       "pipeline_host: \"https://h\" name: \"public\" password: \"pw\"",
       "0A 09 68 74 74 70 73 3A 2F 2F 68 12 06 70 75 62 6C 69 63 1A 02 70 77"},
      {"periodic_check", "vexo.protocol.updates.PeriodicCheck",
       "check_periodically: true interval_in_seconds: 86400 next_check_due_date: \"2021-06-24T20:17:23\" "
       "download_automatically: true",
       "08 01 10 80 A3 05 1A 13 32 30 32 31 2D 30 36 2D 32 34 54 32 30 3A 31 37 3A 32 33 20 01"},
      {"package_names", "vexo.protocol.updates.PackageNameList", "names: \"a\" names: \"b\"",
       "0A 01 61 0A 01 62"},
      {"content_is_raw_bytes", "vexo.protocol.updates.ContentRequest",
       "pipeline_url: \"pipeline://core/a\" local_url: \"u\" content: \"ab\\377\"",
       "0A 11 70 69 70 65 6C 69 6E 65 3A 2F 2F 63 6F 72 65 2F 61 12 01 75 1A 03 61 62 FF"},
      {"configuration", "vexo.protocol.updates.Configuration", "schema_version: 2 is_transferred: true",
       "08 02 10 01"},
      {"depot", "vexo.protocol.updates.Depot",
       "name: \"core\" state: PRESENT url: \"u\" cipher_suite: \"id-aes128-GCM\" iv: \"00\" key: \"01\" "
       "mac: \"ab\" size: 300 local_folder: \"d\" files: \"f1\" files: \"f2\" depends_on: \"x\" required: true",
       "0A 04 63 6F 72 65 10 08 1A 01 75 22 0D 69 64 2D 61 65 73 31 32 38 2D 47 43 4D 2A 02 30 30 32 02 30 31 3A 02 61 62 "
       "40 AC 02 4A 01 64 52 02 66 31 52 02 66 32 5A 01 78 60 01"},
      {"depot_with_defaults_only", "vexo.protocol.updates.Depot", "size: 0 required: false", ""},
      {"undeclared_depot_state", "vexo.protocol.updates.Depot", "state: 9", "10 09"},
      {"download_context", "vexo.protocol.updates.Depot.DownloadContext",
       "build_id: \"7\" depot_name: \"core\" url: \"u\" cipher_suite: \"c\" iv: \"i\" key: \"k\" mac: \"m\" "
       "size: 1 local_folder: \"l\" downloaded_temp_file_path: \"t\" files: \"f\" usage: NEXT",
       "0A 01 37 12 04 63 6F 72 65 1A 01 75 22 01 63 2A 01 69 32 01 6B 3A 01 6D 40 01 "
       "4A 01 6C 52 01 74 5A 01 66 60 02"},
      {"depot_info", "vexo.protocol.updates.Depot.Info",
       "name: \"core\" state: VERIFIED local_folder: \"l\" build_id: \"7\" files: \"f\"",
       "0A 04 63 6F 72 65 10 07 1A 01 6C 22 01 37 2A 01 66"},
      {"reinstall_with_one_tag", "vexo.protocol.updates.Depot.Reinstall",
       "name: \"core\" build_id: \"7\" custom_tags { key: \"x\" value: \"1\" } file_groups: \"g\"",
       "0A 04 63 6F 72 65 12 01 37 1A 06 0A 01 78 12 01 31 22 01 67"},
      {"reinstall_without_tags", "vexo.protocol.updates.Depot.Reinstall", "name: \"core\"", "0A 04 63 6F 72 65"},
      {"depot_list", "vexo.protocol.updates.DepotList", "depot { name: \"a\" } depot { state: ABSENT }",
       "0A 03 0A 01 61 0A 02 10 02"},
      {"depository", "vexo.protocol.updates.Depository",
       "version: \"1.2\" build_id: \"7\" branch: \"main\" depots { name: \"a\" } depots { }",
       "0A 03 31 2E 32 12 01 37 1A 04 6D 61 69 6E 22 03 0A 01 61 22 00"},
      {"depository_info", "vexo.protocol.updates.DepositoryInfo", "version: \"1.2\" build_id: \"7\" branch: \"b\"",
       "0A 03 31 2E 32 12 01 37 1A 01 62"},
  };
  for (const auto& c : cases) {
    // Streams the case through its operator<<, so a failure shows the type, text and hex of the
    // row.
    SCOPED_TRACE(c);
    expect_wire_case(c);
  }
}

TEST(UpdatesWire, MapKeepsLastValueOfARepeatedKey) {
  // protoc writes both entries of a repeated key as they stand; the generated class keeps one
  // pair with the last value. (protoc's own --decode lists both entries again.)
  const std::string wire =
      protoc_encode(*Depot::Reinstall::descriptor(),
                    "custom_tags { key: \"x\" value: \"1\" } custom_tags { key: \"x\" value: \"2\" }");
  // Each entry is a submessage in field 3: 1A 06, then key 0A 01 78 ("x"), then value 12 01 31
  // ("1") or 12 01 32 ("2"). These 16 bytes shrink to 8 after a parse, so expect_wire_case, which
  // wants the same bytes back, does not fit here.
  EXPECT_EQ(to_hex(wire), "1A 06 0A 01 78 12 01 31 1A 06 0A 01 78 12 01 32");

  Depot::Reinstall reinstall;
  ASSERT_TRUE(reinstall.ParseFromString(wire));
  // Fatal, because at() below aborts on a key that is not in the map.
  ASSERT_EQ(reinstall.custom_tags().size(), 1u);
  EXPECT_EQ(reinstall.custom_tags().at("x"), "2");
  EXPECT_EQ(to_hex(reinstall.SerializeAsString()), "1A 06 0A 01 78 12 01 32");
}

TEST(UpdatesWire, DeterministicOutputSortsMapKeys) {
  Depot::Reinstall reinstall;
  // Inserted out of order, so that output in insertion order would fail the comparison.
  for (const char* key : {"m", "b", "z", "a"}) (*reinstall.mutable_custom_tags())[key] = "v";
  std::string bytes;
  {
    // The coded stream takes buffer space from the string ahead of need and gives the unused part
    // back when it is destroyed. The block ends both streams before bytes is read; without it the
    // string could still have surplus bytes at its end.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Has to be set before the message is written; without it the order of map entries is
    // unspecified.
    out.SetSerializationDeterministic(true);
    ASSERT_TRUE(reinstall.SerializeToCodedStream(&out));
  }
  // Four entries of 8 bytes with the keys 61, 62, 6D and 7A, that is a, b, m and z.
  EXPECT_EQ(to_hex(bytes),
            to_hex(from_hex("1A 06 0A 01 61 12 01 76 1A 06 0A 01 62 12 01 76 "
                            "1A 06 0A 01 6D 12 01 76 1A 06 0A 01 7A 12 01 76")));
}

// IsValid tells whether a number is declared, not whether a field can hold it: the wire cases
// above keep the undeclared values 13 and 9.
TEST(UpdatesSchema, EnumsAreOpenWithDeclaredRanges) {
  struct range {
    bool (*is_valid)(int);
    int first;
    int last;
  };
  const range ranges[] = {
      {Status::State_IsValid, 0, 12},
      {Status::ProgressType_IsValid, 0, 1},
      {Depot::State_IsValid, 0, 8},
      {Depot::Usage_IsValid, 0, 2},
  };
  for (const auto& r : ranges) {
    // Runs from one below the range to one above it, so a gap, a new value at either end and a
    // removed one all show. For Status::State that is -1 to 13, with 0 to 12 expected to be valid.
    for (int value = r.first - 1; value <= r.last + 1; ++value) {
      EXPECT_EQ(r.is_valid(value), value >= r.first && value <= r.last) << value;
    }
  }

  Status status;
  // Empty input is a valid message with no field set, which makes it the way to read the defaults.
  ASSERT_TRUE(status.ParseFromString(""));
  EXPECT_EQ(status.state(), Status::INVALID);
  EXPECT_FALSE(status.has_progress());
  // Reading an unset submessage yields its default instance and does not set it, so no
  // has_progress() check is needed before these calls.
  EXPECT_EQ(status.progress().percent(), 0.0f);
  EXPECT_EQ(status.progress().expected_size(), 0u);
  EXPECT_EQ(status.progress().type(), Status::DOWNLOAD);
}

TEST(UpdatesJson, WritesAndReadsCanonicalMapping) {
  // The flag is true in the rows whose JSON spells out zero values and empty lists; an unset
  // submessage such as progress stays out even then. 64-bit integers become strings, so size 300
  // is "300" and the largest uint64 keeps all its digits, while the 32-bit 86400 stays a number.
  // Bytes use the standard Base64 alphabet with padding: FF FE splits into the six-bit groups 63,
  // 63 and 56, giving "//4=". An enum number without a declared name is written as the number
  // itself.
  const json_mapping_case cases[] = {
      {"status by name", "vexo.protocol.updates.Status", "state: UPDATE_READY", false,
       R"({"state":"UPDATE_READY"})"},
      {"undeclared state as a number", "vexo.protocol.updates.Status", "state: 13", false, R"({"state":13})"},
      {"64-bit sizes as strings, floats as numbers", "vexo.protocol.updates.Status",
       "state: UPDATE_DOWNLOADING progress { percent: 50 rate: 0.5 download_size: 1048576 expected_size: 2097152 } "
       "error_code: -1 retry_countdown: 5",
       false,
       R"({"state":"UPDATE_DOWNLOADING","progress":{"percent":50,"rate":0.5,"downloadSize":"1048576",)"
       R"("expectedSize":"2097152"},"errorCode":-1,"retryCountdown":5})"},
      {"status with defaults leaves progress out", "vexo.protocol.updates.Status", "", true,
       R"({"state":"INVALID","errorCode":0,"errorMessage":"","retryCountdown":0})"},
      {"progress with defaults", "vexo.protocol.updates.Status.Progress", "", true,
       R"({"percent":0,"rate":0,"downloadSize":"0","expectedSize":"0","type":"DOWNLOAD"})"},
      {"channel", "vexo.protocol.updates.Channel", "pipeline_host: \"https://h\" name: \"public\"", true,
       R"({"pipelineHost":"https://h","name":"public","password":""})"},
      {"periodic check", "vexo.protocol.updates.PeriodicCheck",
       "check_periodically: true interval_in_seconds: 86400 next_check_due_date: \"2021-06-24T20:17:23\"", true,
       R"({"checkPeriodically":true,"intervalInSeconds":86400,"nextCheckDueDate":"2021-06-24T20:17:23",)"
       R"("downloadAutomatically":false})"},
      {"content as Base64", "vexo.protocol.updates.ContentRequest", "content: \"abc\"", false,
       R"({"content":"YWJj"})"},
      {"content bytes that are not text", "vexo.protocol.updates.ContentRequest", "content: \"\\377\\376\"", false,
       R"({"content":"//4="})"},
      {"package names", "vexo.protocol.updates.PackageNameList", "names: \"a\" names: \"b\"", false,
       R"({"names":["a","b"]})"},
      {"configuration with defaults", "vexo.protocol.updates.Configuration", "", true,
       R"({"schemaVersion":0,"isTransferred":false})"},
      {"depot size zero and not required, with defaults", "vexo.protocol.updates.Depot", "name: \"core\"", true,
       R"({"name":"core","state":"INVALID","url":"","cipherSuite":"","iv":"","key":"","mac":"","size":"0",)"
       R"("localFolder":"","files":[],"dependsOn":[],"required":false})"},
      {"depot", "vexo.protocol.updates.Depot",
       "name: \"core\" state: PRESENT size: 300 depends_on: \"x\" required: true", false,
       R"({"name":"core","state":"PRESENT","size":"300","dependsOn":["x"],"required":true})"},
      {"undeclared depot state as a number", "vexo.protocol.updates.Depot", "state: 9", false, R"({"state":9})"},
      {"download context", "vexo.protocol.updates.Depot.DownloadContext",
       "build_id: \"7\" size: 18446744073709551615 downloaded_temp_file_path: \"t\" usage: NEXT", false,
       R"({"buildId":"7","size":"18446744073709551615","downloadedTempFilePath":"t","usage":"NEXT"})"},
      {"reinstall tags as an object", "vexo.protocol.updates.Depot.Reinstall",
       "name: \"core\" custom_tags { key: \"tag\" value: \"value\" } file_groups: \"g\"", false,
       R"({"name":"core","customTags":{"tag":"value"},"fileGroups":["g"]})"},
      {"reinstall without tags, with defaults", "vexo.protocol.updates.Depot.Reinstall", "", true,
       R"({"name":"","buildId":"","customTags":{},"fileGroups":[]})"},
      {"empty depository, with defaults", "vexo.protocol.updates.Depository", "build_id: \"7\"", true,
       R"({"version":"","buildId":"7","branch":"","depots":[]})"},
      {"empty depot list, with defaults", "vexo.protocol.updates.DepotList", "", true, R"({"depot":[]})"},
      {"depository info", "vexo.protocol.updates.DepositoryInfo", "version: \"1.2\" build_id: \"7\"", false,
       R"({"version":"1.2","buildId":"7"})"},
  };
  for (const auto& c : cases) expect_json_mapping(c);
}

TEST(UpdatesJson, MissingMembersAreZeroAndSchemaNamesAreRead) {
  PeriodicCheck check;
  // Non-zero values set beforehand show that reading JSON replaces the whole message and does not
  // merge into it: both are back to zero below, though the text does not mention them.
  check.set_download_automatically(true);
  check.set_interval_in_seconds(7);
  ASSERT_TRUE(from_json(R"({"checkPeriodically": false})", &check).ok());
  EXPECT_FALSE(check.check_periodically());
  EXPECT_FALSE(check.download_automatically());
  EXPECT_EQ(check.interval_in_seconds(), 0u);
  EXPECT_EQ(check.next_check_due_date(), "");

  struct equivalent_inputs {
    const char* type;
    const char* a;
    const char* b;
  };
  // Each pair is one message in two accepted spellings: schema name or lowerCamelCase name, a
  // 64-bit number with or without quotes, and an enum as its number or its name (8 is PRESENT).
  const equivalent_inputs cases[] = {
      {"vexo.protocol.updates.PeriodicCheck", R"({"next_check_due_date":"2021-06-24T20:17:23"})",
       R"({"nextCheckDueDate":"2021-06-24T20:17:23"})"},
      {"vexo.protocol.updates.Status.Progress", R"({"downloadSize":1048576})", R"({"download_size":"1048576"})"},
      {"vexo.protocol.updates.Depot.Info", R"({"local_folder":"d","state":8})", R"({"localFolder":"d","state":"PRESENT"})"},
      {"vexo.protocol.updates.Depot.Reinstall", R"({"custom_tags":{"x":"1"}})", R"({"customTags":{"x":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    auto a = new_message(c.type);
    auto b = new_message(c.type);
    ASSERT_TRUE(from_json(c.a, a.get()).ok());
    ASSERT_TRUE(from_json(c.b, b.get()).ok());
    EXPECT_EQ(to_hex(a->SerializeAsString()), to_hex(b->SerializeAsString()));
    // Two messages that both stayed empty would also compare equal, so this makes sure the values
    // were really read.
    EXPECT_FALSE(a->SerializeAsString().empty());
  }
}

// The text has one unknown key at the top level and one inside a depot, the latter holding an
// object with a list, so skipping has to work at both levels and over nested values. The known
// members around them must survive.
TEST(UpdatesJson, StoredFilesDropUnknownKeys) {
  Depository depository;
  ASSERT_TRUE(parse_json_ignoring_unknown(
      R"({"buildId":"7","future":1,"depots":[{"name":"core","state":"PRESENT","extra":{"a":[1]}}]})", &depository));
  EXPECT_EQ(depository.build_id(), "7");
  // Fatal, because depots(0) below needs an element to exist.
  ASSERT_EQ(depository.depots_size(), 1);
  EXPECT_EQ(depository.depots(0).state(), Depot::PRESENT);
  // The strict reader refuses the same text.
  EXPECT_FALSE(from_json(R"({"buildId":"7","future":1})", &depository).ok());
}

}  // namespace
}  // namespace vexo::protocol::updates
