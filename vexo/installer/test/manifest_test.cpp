// Depot manifests: read from a present depot that lists "manifest.json", empty otherwise.

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "vexo/installer/manifest.h"

namespace vexo::installer::test {
namespace {

using protocol::updates::Depot;

// Mixes both spellings of field names (register_library and appId) and adds unknown members inside
// and outside "installer", so one text shows that a manifest with additions still loads.
constexpr const char* manifest_text = R"({
  "installer": {
    "product": {"guid": "{G}", "name": "{brand} Hub", "futureMember": 1},
    "files": [{"source": "bin", "destination": "{backend_root}", "register_library": true}],
    "detection": [{"tag": "plugin_path", "steam": {"appId": "570"}, "landmarkFiles": ["x.dll"]}]
  },
  "somethingElse": {"a": [1, 2]}
})";

TEST_F(installer_test, a_present_depot_gives_its_manifest) {
  const fs::path depot_folder = root() / "depots" / "hub";
  write_file(depot_folder / "manifest.json", manifest_text);
  Depot depot;
  depot.set_state(protocol::updates::Depot_State_PRESENT);
  depot.set_local_folder(depot_folder.string());
  // Another name comes first, so the whole list has to be searched for the manifest.
  depot.add_files("bin");
  depot.add_files("manifest.json");
  const auto manifest = load_depot_manifest(depot);
  ASSERT_TRUE(manifest.has_installer());
  EXPECT_EQ(manifest.installer().product().name(), "{brand} Hub");
  EXPECT_TRUE(manifest.installer().files(0).register_library());
  EXPECT_EQ(manifest.installer().detection(0).steam().app_id(), "570");

  // The second overload takes a Depot_Info. With the same state, folder and files it must give an
  // identical manifest.
  protocol::updates::Depot_Info info;
  info.set_state(depot.state());
  info.set_local_folder(depot.local_folder());
  *info.mutable_files() = depot.files();
  EXPECT_EQ(load_depot_manifest(info).SerializeAsString(), manifest.SerializeAsString());
}

TEST_F(installer_test, depots_without_a_readable_manifest_give_an_empty_one) {
  const fs::path depot_folder = root() / "depots" / "hub";
  write_file(depot_folder / "manifest.json", manifest_text);
  write_file(root() / "broken" / "manifest.json", R"({"installer": {"files": 3}})");
  write_file(root() / "empty" / "manifest.json", "");
  // The first three cases point at a folder with a good manifest, so only the state or the listed
  // name can be what rules it out. The last three are present and list it correctly, but the file
  // itself is missing, malformed or empty.
  struct depot_case {
    const char* what;
    protocol::updates::Depot_State state;
    fs::path folder;
    std::vector<std::string> files;
  } cases[] = {
      {"verified, not present", protocol::updates::Depot_State_VERIFIED, depot_folder, {"manifest.json"}},
      {"listed below a folder", protocol::updates::Depot_State_PRESENT, depot_folder, {"sub/manifest.json"}},
      {"listed in another case", protocol::updates::Depot_State_PRESENT, depot_folder, {"Manifest.json"}},
      {"missing file", protocol::updates::Depot_State_PRESENT, root() / "nowhere", {"manifest.json"}},
      {"not a manifest", protocol::updates::Depot_State_PRESENT, root() / "broken", {"manifest.json"}},
      {"empty file", protocol::updates::Depot_State_PRESENT, root() / "empty", {"manifest.json"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since add_files appends and names from an earlier case would
    // otherwise stay listed.
    Depot depot;
    depot.set_state(c.state);
    depot.set_local_folder(c.folder.string());
    for (const auto& name : c.files) depot.add_files(name);
    // Every failure ends the same way for the caller: an empty manifest, with no exception.
    EXPECT_FALSE(load_depot_manifest(depot).has_installer()) << c.what;
  }
  // The log tells the cases apart: a listed but missing file is reported as an error with its full
  // path.
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error,
                            "manifest file does not exist: " + (root() / "nowhere" / "manifest.json").string() + "\n"));
}

}  // namespace
}  // namespace vexo::installer::test
