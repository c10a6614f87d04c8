/*
 * Exercises reading INF texts, the store of installed driver packages and the list of device
 * nodes. A package goes from a source INF under the root's C folder into a numbered copy in
 * C:\Windows\INF, and later lookups and removals find it by its source path. Packages and device
 * nodes are kept in JSON files under the root's drivers folder, so each test that touches them
 * starts with its own root. Requests are also logged in memory, and that log has to be cleared
 * before a test compares it.
 */
#include "winsys/driver_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scoped_machine_root.h"
#include "winsys/device_nodes.h"
#include "winsys/errors.h"
#include "winsys/inf_file.h"
#include "winsys/machine_root.h"

namespace {

// A valid INF that asks for no restart. It starts with a UTF-8 byte order mark and has a comment
// line, a trailing comment and keys in mixed case, all of which the parser must get past. Other
// cases append to it.
constexpr const char* audio_inf =
    "\xEF\xBB\xBF; headset audio driver\n"
    "[Version]\n"
    "Signature = \"$WINDOWS NT$\"\n"
    "class = Media ; the device class\n"
    "ClassGUID={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
    "[DefaultInstall]\n"
    "CopyFiles = drivers\n";

TEST(InfFile, ReadsTheClassAndTheRestartWish) {
  // code is the expected result. class_name and reboot are checked on failure too, so they record
  // what the parser had filled in by then.
  struct inf_case {
    const char* what;
    std::string text;
    std::uint32_t code;
    const char* class_name;
    bool reboot;
  };
  // The class and its GUID count only inside [Version], whereas a reboot or restart line counts in
  // any section. A semicolon starts a comment except within quotes, so "A;B" stays whole. With a
  // bad GUID the class is still reported as Media next to ERROR_INVALID_DATA, and a section header
  // without its closing bracket is accepted.
  const inf_case cases[] = {
      {"class, guid and comments", audio_inf, winsys::ERROR_SUCCESS, "Media", false},
      {"reboot directive in another section", std::string(audio_inf) + "[Install.Services]\r\n  Reboot  \r\n",
       winsys::ERROR_SUCCESS, "Media", true},
      {"restart directive, any case", std::string(audio_inf) + "[x]\nRESTART ; now\n", winsys::ERROR_SUCCESS,
       "Media", true},
      {"a quoted class with a semicolon", "[Version]\nClass=\"A;B\"\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n",
       winsys::ERROR_SUCCESS, "A;B", false},
      {"class outside [Version]", "[Strings]\nClass=Media\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n",
       winsys::ERROR_INVALID_DATA, "", false},
      {"guid not a guid", "[Version]\nClass=Media\nClassGuid=4d36e96c\n", winsys::ERROR_INVALID_DATA, "Media", false},
      {"empty text", "", winsys::ERROR_INVALID_DATA, "", false},
      {"unclosed section", "[Version\nClass=Media\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}",
       winsys::ERROR_SUCCESS, "Media", false},
  };
  for (const inf_case& c : cases) {
    winsys::inf_summary summary;
    EXPECT_EQ(winsys::parse_inf(c.text, summary), c.code) << c.what;
    EXPECT_EQ(summary.class_name, c.class_name) << c.what;
    EXPECT_EQ(summary.reboot, c.reboot) << c.what;
  }
}

TEST(DriverStore, InstallsReplacesAndRemovesPackagesWithTheirCopies) {
  winsys_test::scoped_machine_root root;
  // The request log is not tied to the root, so entries from earlier tests would upset the exact
  // comparison at the end.
  winsys::clear_driver_store_requests();
  std::filesystem::create_directories(root / "C/depot/drivers");
  winsys_test::write_file(root / "C/depot/drivers/audio.inf", audio_inf);
  winsys_test::write_file(root / "C/depot/drivers/reboot.inf", std::string(audio_inf) + "Reboot\n");
  winsys_test::write_file(root / "C/depot/drivers/broken.inf", "[Version]\n");
  // One path uses backslashes and the other slashes, as both spellings must work.
  const std::string audio = "C:\\depot\\drivers\\audio.inf";
  const std::string reboot = "C:/depot/drivers/reboot.inf";

  std::string store_path;
  EXPECT_EQ(winsys::driver_package_get_path(audio, store_path), winsys::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
  // Starts as true so that the false expected after the first install proves the call wrote it.
  bool need_reboot = true;
  EXPECT_EQ(winsys::driver_package_install(audio, winsys::DRIVER_PACKAGE_FORCE, need_reboot), winsys::ERROR_SUCCESS);
  EXPECT_FALSE(need_reboot);
  EXPECT_EQ(winsys::driver_package_install(reboot, winsys::DRIVER_PACKAGE_FORCE, need_reboot), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(need_reboot);
  // Installing the same source again updates its entry and adds no second one. The flags are now 4
  // | 1 = 5, which the listing below shows for the first package.
  EXPECT_EQ(winsys::driver_package_install(audio, winsys::DRIVER_PACKAGE_FORCE | winsys::DRIVER_PACKAGE_REPAIR,
                                           need_reboot),
            winsys::ERROR_SUCCESS);
  EXPECT_EQ(winsys::driver_package_install("C:\\depot\\drivers\\broken.inf", 4, need_reboot),
            winsys::ERROR_INVALID_DATA);
  EXPECT_EQ(winsys::driver_package_install("C:\\depot\\drivers\\missing.inf", 4, need_reboot),
            winsys::ERROR_FILE_NOT_FOUND);

  // The lookup ignores case and the kind of slash: this spelling finds the package installed as
  // C:\depot\drivers\audio.inf.
  ASSERT_EQ(winsys::driver_package_get_path("c:/depot/drivers/audio.inf", store_path), winsys::ERROR_SUCCESS);
  EXPECT_EQ(store_path, "C:\\Windows\\INF\\oem0.inf");
  EXPECT_EQ(winsys_test::read_file(winsys::native_path(store_path)), audio_inf);
  std::vector<winsys::driver_package_entry> packages;
  ASSERT_EQ(winsys::list_driver_packages(packages), winsys::ERROR_SUCCESS);
  // Four more installs followed the first, but one was a repeat and two failed, which leaves audio
  // as oem0 and reboot as oem1.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].flags, 5u);
  EXPECT_EQ(packages[1].published, "C:\\Windows\\INF\\oem1.inf");

  // Removing a package whose INF asks for a restart reports that wish as well, and takes the
  // published copy away with the entry.
  EXPECT_EQ(winsys::driver_package_uninstall(reboot, 0x22, need_reboot), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(need_reboot);
  EXPECT_FALSE(std::filesystem::exists(root / "C/Windows/INF/oem1.inf"));
  EXPECT_EQ(winsys::driver_package_uninstall(reboot, 0x22, need_reboot), winsys::ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
  // The freed name is given out again.
  EXPECT_EQ(winsys::driver_package_install(reboot, 4, need_reboot), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::driver_package_get_path(reboot, store_path), winsys::ERROR_SUCCESS);
  EXPECT_EQ(store_path, "C:\\Windows\\INF\\oem1.inf");

  // Installs and uninstalls are logged in call order, failed ones included, with the path as the
  // caller spelled it and the flags in hex. Path lookups and listings leave no entry.
  EXPECT_EQ(winsys::driver_store_requests(),
            (std::vector<std::string>{"install " + audio + " 0x4", "install " + reboot + " 0x4",
                                      "install " + audio + " 0x5", "install C:\\depot\\drivers\\broken.inf 0x4",
                                      "install C:\\depot\\drivers\\missing.inf 0x4", "uninstall " + reboot + " 0x22",
                                      "uninstall " + reboot + " 0x22", "install " + reboot + " 0x4"}));
}

TEST(DriverStore, ABrokenStoreFileIsReportedNotReplaced) {
  winsys_test::scoped_machine_root root;
  std::filesystem::create_directories(root / "drivers");
  // Well-formed JSON of the wrong shape, since inf must be a string. The other file is not JSON at
  // all, and both kinds of damage give ERROR_BADDB.
  winsys_test::write_file(root / "drivers/store.json", "{\"packages\": [{\"inf\": 7}]}");
  winsys_test::write_file(root / "drivers/device_nodes.json", "not json");
  // The package itself is valid, so the failure can only come from the store.
  winsys_test::write_file(root / "a.inf", audio_inf);
  bool need_reboot = false;
  std::string store_path;
  EXPECT_EQ(winsys::driver_package_install(root / "a.inf", 4, need_reboot), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys::driver_package_get_path(root / "a.inf", store_path), winsys::ERROR_BADDB);
  std::vector<winsys::device_node> nodes;
  EXPECT_EQ(winsys::list_device_nodes(nodes), winsys::ERROR_BADDB);
  std::string id;
  EXPECT_EQ(winsys::register_device_node("{g}", "Media", {"ROOT\\X"}, id), winsys::ERROR_BADDB);
  // The refused install must leave the damaged file byte for byte as it was, not start an empty
  // store over it.
  EXPECT_EQ(winsys_test::read_file(root / "drivers/store.json"), "{\"packages\": [{\"inf\": 7}]}");
}

// An instance id is built from ROOT, the class name in capitals and a four-digit number that
// counts from 0000 within the class.
TEST(DeviceNodes, RegisterListAndRemove) {
  winsys_test::scoped_machine_root root;
  std::string first;
  std::string second;
  ASSERT_EQ(winsys::register_device_node("{4d36e96c-e325-11ce-bfc1-08002be10318}", "Media", {"ROOT\\VEXO"}, first),
            winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::register_device_node("{4d36e96c-e325-11ce-bfc1-08002be10318}", "Media",
                                         {"ROOT\\VEXO2", "ROOT\\OTHER"}, second),
            winsys::ERROR_SUCCESS);
  EXPECT_EQ(first, "ROOT\\MEDIA\\0000");
  EXPECT_EQ(second, "ROOT\\MEDIA\\0001");
  std::string refused;
  // An empty class name or an empty list of hardware ids is refused.
  EXPECT_EQ(winsys::register_device_node("{g}", "", {"X"}, refused), winsys::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winsys::register_device_node("{g}", "Media", {}, refused), winsys::ERROR_INVALID_PARAMETER);

  // Ids are matched without regard to case, so the second call, in capitals, finds nothing left to
  // remove.
  EXPECT_EQ(winsys::remove_device_node("root\\media\\0000"), winsys::ERROR_SUCCESS);
  EXPECT_EQ(winsys::remove_device_node("ROOT\\MEDIA\\0000"), winsys::ERROR_NOT_FOUND);
  std::vector<winsys::device_node> nodes;
  ASSERT_EQ(winsys::list_device_nodes(nodes), winsys::ERROR_SUCCESS);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instance_id, second);
  EXPECT_EQ(nodes[0].hardware_ids, (std::vector<std::string>{"ROOT\\VEXO2", "ROOT\\OTHER"}));
  // The freed number is used again.
  ASSERT_EQ(winsys::register_device_node("{g}", "Media", {"ROOT\\VEXO"}, first), winsys::ERROR_SUCCESS);
  // 0001 is still taken, so the number handed out is the lowest free one and not the one after the
  // highest.
  EXPECT_EQ(first, "ROOT\\MEDIA\\0000");
}

}  // namespace
