// The envelope, settings, crash-reporting, updates, installer and manifest schema files as the
// generated pool holds them: header, declared types in order, UTF-8 strings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_check.h"

namespace vexo::protocol {
namespace {

using namespace test_support;

// What one schema file must look like in the generated pool. The lists are compared as whole
// vectors, so a type that is moved, added or renamed in the schema needs the same change here.
struct schema_file {
  std::string name;
  std::string package;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // declaration order, each followed by its nested ones
  // In the order of the walk in layout_of: file-level enums, then each message's own before those
  // of its nested messages.
  std::vector<std::string> enums;
  // Fields of all the messages listed above, nested ones and map entries included.
  int fields;
};

// Built once, on the first call, and shared by the tests below. Map entry types are listed under
// the name the compiler gives them: the custom_tags map of Depot.Reinstall appears as
// CustomTagsEntry, straight after Reinstall. It also counts towards the total of updates.proto: 4
// fields in Reinstall and 2 (key and value) in its entry are part of the 66. Adding a field to a
// schema therefore raises the number by one, and adding a map field raises it by three.
const std::vector<schema_file>& schema_files() {
  static const std::vector<schema_file> files = {
      {"vexo/protocol/message.proto",
       "vexo.protocol",
       {"google/protobuf/any.proto"},
       {"vexo.protocol.Result", "vexo.protocol.Message", "vexo.protocol.Routes", "vexo.protocol.Routes.Route",
        "vexo.protocol.RegistrationTokens"},
       {"vexo.protocol.Result.Code", "vexo.protocol.Message.Verb"},
       15},
      {"vexo/protocol/api.proto",
       "vexo.protocol.api",
       {},
       {"vexo.protocol.api.remote_router_connection", "vexo.protocol.api.remote_router_connections"},
       {},
       4},
      {"vexo/protocol/settings.proto",
       "vexo.protocol.settings",
       {},
       {"vexo.protocol.settings.KeyValue", "vexo.protocol.settings.Event", "vexo.protocol.settings.Error"},
       {"vexo.protocol.settings.Event.Action", "vexo.protocol.settings.Error.Code"},
       11},
      {"vexo/protocol/crash_reporting.proto",
       "vexo.protocol.crash_reporting",
       {},
       {"vexo.protocol.crash_reporting.Status", "vexo.protocol.crash_reporting.ManualEvent",
        "vexo.protocol.crash_reporting.UserInfo"},
       {"vexo.protocol.crash_reporting.ManualEvent.Action"},
       11},
      {"vexo/protocol/updates.proto",
       "vexo.protocol.updates",
       {},
       {"vexo.protocol.updates.Status", "vexo.protocol.updates.Status.Progress", "vexo.protocol.updates.Channel",
        "vexo.protocol.updates.PeriodicCheck", "vexo.protocol.updates.Depot",
        "vexo.protocol.updates.Depot.DownloadContext", "vexo.protocol.updates.Depot.Info",
        "vexo.protocol.updates.Depot.Reinstall", "vexo.protocol.updates.Depot.Reinstall.CustomTagsEntry",
        "vexo.protocol.updates.ContentRequest", "vexo.protocol.updates.DepotList", "vexo.protocol.updates.Depository",
        "vexo.protocol.updates.PackageNameList", "vexo.protocol.updates.DepositoryInfo",
        "vexo.protocol.updates.Configuration"},
       {"vexo.protocol.updates.Status.State", "vexo.protocol.updates.Status.ProgressType",
        "vexo.protocol.updates.Depot.State", "vexo.protocol.updates.Depot.Usage"},
       66},
      {"vexo/protocol/installer.proto",
       "vexo.protocol.installer",
       {},
       {"vexo.protocol.installer.Product", "vexo.protocol.installer.Shortcut", "vexo.protocol.installer.CommandLine",
        "vexo.protocol.installer.DriverPackage", "vexo.protocol.installer.DriverPackage.Driver",
        "vexo.protocol.installer.ProcessControl", "vexo.protocol.installer.Installer",
        "vexo.protocol.installer.Installer.Launchable", "vexo.protocol.installer.Installer.File",
        "vexo.protocol.installer.Installer.Detection", "vexo.protocol.installer.Installer.Detection.WinRegistry",
        "vexo.protocol.installer.Installer.Detection.OSXBundle", "vexo.protocol.installer.Installer.Detection.SteamGame",
        "vexo.protocol.installer.DriverStore", "vexo.protocol.installer.Installation",
        "vexo.protocol.installer.Installation.File", "vexo.protocol.installer.Installation.Files",
        "vexo.protocol.installer.Installation.Folder", "vexo.protocol.installer.Installation.Folders",
        "vexo.protocol.installer.Installation.Service", "vexo.protocol.installer.Installation.Services",
        "vexo.protocol.installer.Installation.Autostartable"},
       {"vexo.protocol.installer.DriverPackage.Driver.Type"},
       91},
      {"vexo/protocol/manifest.proto",
       "vexo.protocol.manifest",
       {"vexo/protocol/installer.proto"},
       {"vexo.protocol.manifest.Resource", "vexo.protocol.manifest.DeviceResource", "vexo.protocol.manifest.ReleaseNotes",
        "vexo.protocol.manifest.Manifest"},
       {},
       9},
  };
  return files;
}

// A fatal assertion inside the helper returns from the helper alone, so the remaining files are
// still checked; the trace tells which file a failure belongs to.
TEST(SchemaFiles, ArePlainProto3WithTheirImports) {
  for (const auto& file : schema_files()) {
    SCOPED_TRACE(file.name);
    expect_plain_proto3_file(file.name, file.package, file.imports);
  }
}

// Three separate comparisons, rather than one of whole layouts, so that a failure shows which part
// differs. When only the count is off, a field was added or removed in a message that is already
// listed.
TEST(SchemaFiles, DeclareTheirTypesInOrder) {
  for (const auto& file : schema_files()) {
    SCOPED_TRACE(file.name);
    const file_layout layout = layout_of(file.name);
    EXPECT_EQ(layout.messages, file.messages);
    EXPECT_EQ(layout.enums, file.enums);
    EXPECT_EQ(layout.fields, file.fields);
  }
}

// The helper finds the fields from the pool, so a new string or bytes field is covered without a
// change to the table.
TEST(SchemaFiles, StringsMustBeUtf8AndBytesNeedNot) {
  for (const auto& file : schema_files()) {
    SCOPED_TRACE(file.name);
    expect_strings_checked(file.name);
  }
}

}  // namespace
}  // namespace vexo::protocol
