// Driver packages: the driver store's requests and flags, device nodes by whole hardware id,
// the services restarted around a driver, the keep test of a removal, and the reboot record.

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "vexo/installer/reboot_record.h"
#include "vexo/util/registry_key.h"
#include "winsys/device_nodes.h"
#include "winsys/driver_store.h"
#include "winsys/registry.h"
#include "winsys/service_manager.h"
#include "winsys/unicode.h"
#include "winsys/uptime.h"

namespace vexo::installer::test {
namespace {

using protocol::installer::DriverPackage;
using driver_t = protocol::installer::DriverPackage_Driver;

// Smallest INF text the tests install. It has no Reboot line under [Install], so the store reports
// that no reboot is needed; reboot.inf adds that line and gets the opposite report.
constexpr const char* media_inf =
    "[Version]\nClass=Media\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n";

class driver_test : public installer_test {
 protected:
  // Both request logs live outside the fixture and are compared as whole lists, so an entry left
  // by an earlier test would make the comparisons fail.
  void SetUp() override {
    winsys::clear_driver_store_requests();
    winsys::clear_service_requests();
    // The two spellings are separate files on a case-sensitive file system. Both are written so
    // that a driver named in either case has a file to open.
    write_file(root() / "C/depot/audio.inf", media_inf);
    write_file(root() / "C/depot/AUDIO.INF", media_inf);
    write_file(root() / "C/depot/reboot.inf", std::string(media_inf) + "[Install]\nReboot\n");
  }

  static driver_t driver(const std::string& source, driver_t::Type type = driver_t::INF,
                         const std::string& hardware_id = "") {
    driver_t d;
    d.set_type(type);
    d.set_source(source);
    d.set_hardware_id(hardware_id);
    return d;
  }

  // The order of the vector becomes the order of the drivers in the package, and the expected
  // store requests depend on it.
  static DriverPackage package(const std::string& name, bool reboot, std::vector<driver_t> drivers) {
    DriverPackage p;
    p.set_package_name(name);
    p.set_reboot_needed(reboot);
    for (driver_t& d : drivers) *p.add_drivers() = std::move(d);
    return p;
  }

  // Ids come back in the store's listing order, which the callers compare as well. Only the first
  // hardware id of a node is taken, and at(0) throws if a node has none.
  static std::vector<std::string> node_ids() {
    std::vector<winsys::device_node> nodes;
    EXPECT_EQ(winsys::list_device_nodes(nodes), winsys::ERROR_SUCCESS);
    std::vector<std::string> ids;
    for (const winsys::device_node& node : nodes) ids.push_back(node.hardware_ids.at(0));
    return ids;
  }

  // Returns the raw text of the value instead of the parsed record, so that tests can check the
  // exact JSON that was written.
  static std::string reboot_value() {
    return util::registry_key(reboot_record_key).get_string("Reboot", 0);
  }
};

// Two of the four drivers have type INF, and only those two reach the store. The invalid type and
// the plugin cause no request and add no name to the reboot list.
TEST_F(driver_test, installs_inf_drivers_with_the_store_flags_and_keeps_reboot_names_once) {
  installer inst;
  const DriverPackage headset = package(
      "headset", true,
      {driver("C:\\depot\\audio.inf"), driver("C:\\depot\\AUDIO.INF", driver_t::INVALID_TYPE),
       driver("C:\\depot\\AUDIO.INF"), driver("C:\\depot\\plugin.bundle", driver_t::PLUGIN)});
  EXPECT_TRUE(inst._install_driver_package(headset));
  // Installed again: already in the store, so repaired.
  EXPECT_TRUE(inst._install_driver_package(package("again", false, {driver("C:\\depot\\audio.inf")})));
  // A first install passes 0x4. The repeated install of audio.inf passes 0x5, the same flags with
  // the lowest bit added. AUDIO.INF counts as a first install because its path differs in case.
  EXPECT_EQ(winsys::driver_store_requests(),
            (std::vector<std::string>{"install C:\\depot\\audio.inf 0x4", "install C:\\depot\\AUDIO.INF 0x4",
                                      "install C:\\depot\\audio.inf 0x5"}));
  // The list in memory gets the package name once for each INF driver installed, here twice. The
  // registry record merges names, so it holds "headset" once. The second package is unmarked and
  // adds nothing.
  EXPECT_EQ(inst.reboot_list, (std::vector<std::string>{"headset", "headset"}));
  EXPECT_TRUE(inst.is_reboot_needed());
  EXPECT_EQ(reboot_value(), R"({"names":["headset"]})");
  std::uint32_t boot = 0;
  ASSERT_TRUE(util::registry_key(reboot_record_key).get_dword("last_reboot_time", 0, boot));
  // The boot time, computed from two clocks read one after the other, may read a second either way.
  const std::int64_t moved = static_cast<std::int64_t>(winsys::boot_time_seconds()) - static_cast<std::int64_t>(boot);
  // Both times were widened to signed 64-bit values before the subtraction, so a recorded time one
  // second later gives -1 and not a huge unsigned number.
  EXPECT_LE(std::abs(moved), 1);
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info,
                            "==== No reboot needed for installing driver C:\\depot\\audio.inf, return code is 0 ====\n"));
}

// Two answers are kept apart here: the log line repeats what the store said, while the reboot list
// follows the package's own flag. A marked package whose only driver is a kext lists nothing,
// because no INF was installed.
TEST_F(driver_test, reboot_flag_of_the_package_decides_not_the_store) {
  struct reboot_case {
    const char* what;
    DriverPackage package;
    std::vector<std::string> reboot_list;
    std::string logged;
  };
  const reboot_case cases[] = {
      {"marked, store wants none", package("marked", true, {driver("C:\\depot\\audio.inf")}), {"marked"},
       "==== No reboot needed for installing driver C:\\depot\\audio.inf, return code is 0 ====\n"},
      {"unmarked, store wants one", package("unmarked", false, {driver("C:\\depot\\reboot.inf")}), {},
       "==== Reboot needed for installing driver C:\\depot\\reboot.inf, return code is 0 ====\n"},
      {"kext only, marked", package("kext", true, {driver("/Library/x.kext", driver_t::KEXT)}), {}, ""},
  };
  for (const reboot_case& c : cases) {
    // A new installer for each case starts with an empty reboot list; the driver store and the log
    // carry over.
    installer inst;
    inst._install_driver_package(c.package);
    EXPECT_EQ(inst.reboot_list, c.reboot_list) << c.what;
    // An empty text means that the case has no log line to check, not that nothing may be logged.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, c.logged)) << c.what;
    }
  }
}

// The stored text is rewritten only if it cannot be parsed or a name is new. A rewrite keeps the
// names alone, so "other" is dropped, and the repeated "b" is added once. With nothing new, even
// the spacing of the old text survives.
TEST_F(driver_test, reboot_record_merges_rewrites_broken_text_and_keeps_long_lists) {
  const std::string long_name(300, 'n');
  struct record_case {
    const char* what;
    std::optional<std::string> before;  // nothing: no value
    std::vector<std::string> names;
    std::optional<std::string> after;  // nothing: still no value
  };
  const record_case cases[] = {
      {"absent, nothing to add", std::nullopt, {}, std::nullopt},
      {"absent, one name", std::nullopt, {"a"}, R"({"names":["a"]})"},
      {"not JSON, nothing to add", "garbage", {}, "{}"},
      {"not JSON, names", "garbage", {"a", "b"}, R"({"names":["a","b"]})"},
      {"known names are not repeated", R"({"names":["a"],"other":1})", {"a", "b", "b"}, R"({"names":["a","b"]})"},
      {"nothing new leaves the text", R"({ "names": ["a"] })", {"a"}, R"({ "names": ["a"] })"},
      {"a list longer than 259 characters is kept", "{\"names\":[\"" + long_name + "\"]}", {"b"},
       "{\"names\":[\"" + long_name + "\",\"b\"]}"},
  };
  for (const record_case& c : cases) {
    const util::registry_key key(reboot_record_key);
    // Clears the text left by the previous case, so that a case without a starting value really
    // begins with none.
    key.delete_value("Reboot");
    if (c.before) {
      ASSERT_TRUE(key.set_string("Reboot", *c.before, true));
    }
    merge_reboot_record(c.names);
    // Reads through the registry call itself, whose return code tells a missing value from an
    // empty text.
    winsys::registry_value value;
    const bool present = winsys::registry_get_value(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta\\KELDA", "Reboot",
                                                    value) == winsys::ERROR_SUCCESS;
    ASSERT_EQ(present, c.after.has_value()) << c.what;
    if (present) {
      EXPECT_EQ(winsys::utf16_to_utf8(*winsys::registry_string(value)), *c.after) << c.what;
    }
  }
  // The value of the last case is still in place, so this also proves that the 300-character name
  // survives being read back.
  EXPECT_EQ(read_reboot_record().names, (std::vector<std::string>{long_name, "b"}));
}

TEST_F(driver_test, device_nodes_match_whole_ids_without_regard_to_case) {
  std::string id;
  ASSERT_EQ(winsys::register_device_node("{g}", "Media", {"ROOT\\VEXO2"}, id), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::register_device_node("{g}", "Media", {"root\\headset"}, id), winsys::ERROR_SUCCESS);
  installer inst;
  inst._install_driver_package(package("p", false,
                                       {driver("C:\\depot\\audio.inf", driver_t::INF, "ROOT\\HEADSET"),
                                        driver("C:\\depot\\audio.inf", driver_t::INF, "ROOT\\VEXO")}));
  // ROOT\HEADSET equals root\headset apart from case, so no node is added for it. ROOT\VEXO is
  // only the beginning of ROOT\VEXO2, which is no match, so a third node is made.
  EXPECT_EQ(node_ids(), (std::vector<std::string>{"ROOT\\VEXO2", "root\\headset", "ROOT\\VEXO"}));
  EXPECT_TRUE(_is_non_pnp_device_installed("Root\\Vexo"));
  EXPECT_FALSE(_is_non_pnp_device_installed("ROOT\\VEX"));
  // The INF exists here, so the refusal comes from the 259-character id alone. The next call
  // reverses this: a plain id, but an INF whose class cannot be read because the file is missing.
  EXPECT_FALSE(_install_non_pnp_device((root() / "C/depot/audio.inf").string(), std::string(259, 'x')));
  EXPECT_FALSE(_install_non_pnp_device((root() / "C/depot/missing.inf").string(), "ROOT\\NEW"));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error, "SetupDiGetINFClass failed (2)\n"));

  inst.force = true;
  // Called with false, _manage_driver takes the driver out. ROOT\VEXO2 stays, so removal compares
  // whole ids too, and the list also shows that the failed installs above left no node.
  inst._manage_driver(package("p", false, {driver("C:\\depot\\audio.inf", driver_t::INF, "ROOT\\VEXO")}), false);
  EXPECT_EQ(node_ids(), (std::vector<std::string>{"ROOT\\VEXO2", "root\\headset"}));
}

// A driver is kept when the next build has a package of the same name listing the same driver,
// with only the folder of its source allowed to differ. Another version, another package name or
// the force flag leads to removal.
TEST_F(driver_test, removal_keeps_what_the_next_build_lists_identically) {
  winsys::service_description service;
  service.name = "VexoAudioSvc";
  // The service starts out running so that a removal has something to stop and start, and its
  // state can be checked afterwards.
  service.status.state = winsys::SERVICE_RUNNING;
  ASSERT_EQ(winsys::create_service(service), winsys::ERROR_SUCCESS);
  driver_t installed = driver("C:\\depot\\audio.inf", driver_t::INF, "ROOT\\VEXO");
  installed.set_version("1.0");
  installed.add_restart_services("VexoAudioSvc");
  // Each copy changes one thing: next differs from installed by its folder, newer differs from
  // next by its version. A changed outcome can therefore be traced to that one field.
  driver_t next = installed;
  next.set_source("C:\\next\\audio.inf");  // another folder, the same file name
  driver_t newer = next;
  newer.set_version("1.1");

  struct removal_case {
    const char* what;
    bool force;
    std::string next_package;
    driver_t next_driver;
    bool removed;
  };
  const removal_case cases[] = {
      {"identical in the next build", false, "headset", next, false},
      {"identical, forced", true, "headset", next, true},
      {"another version", false, "headset", newer, true},
      {"another package name", false, "other", next, true},
  };
  for (const removal_case& c : cases) {
    installer inst;
    inst._install_driver_package(package("headset", false, {installed}));
    // The installation makes requests of its own. They are cleared here so that the lists compared
    // below hold only what the removal did.
    winsys::clear_driver_store_requests();
    winsys::clear_service_requests();
    *inst.driver_store.add_driver_packages() = package(c.next_package, false, {c.next_driver});
    inst.force = c.force;
    // The call returns true whether the driver was removed or deliberately kept, so the outcome
    // has to be read from the store, the nodes and the request logs.
    EXPECT_TRUE(inst._manage_driver(package("headset", false, {installed}), false));
    std::string store_path;
    EXPECT_EQ(winsys::driver_package_get_path("C:\\depot\\audio.inf", store_path) == winsys::ERROR_SUCCESS, !c.removed)
        << c.what;
    EXPECT_EQ(_is_non_pnp_device_installed("ROOT\\VEXO"), !c.removed) << c.what;
    const std::vector<std::string> none;
    const std::vector<std::string> uninstalled{"uninstall C:\\depot\\audio.inf 0x22"};
    // The stop must come before the start. For a driver that is kept, the expected list is empty:
    // its services are not interrupted.
    const std::vector<std::string> restarted{"stop VexoAudioSvc", "start VexoAudioSvc"};
    EXPECT_EQ(winsys::driver_store_requests(), c.removed ? uninstalled : none) << c.what;
    EXPECT_EQ(winsys::service_requests(), c.removed ? restarted : none) << c.what;
    winsys::service_status status;
    ASSERT_EQ(winsys::query_service_status("VexoAudioSvc", status), winsys::ERROR_SUCCESS);
    EXPECT_EQ(status.state, winsys::SERVICE_RUNNING) << c.what;
    // Leave nothing for the next case.
    inst.force = true;
    // The driver store still lists the identical driver, so in the first case only the force flag
    // gets it removed.
    inst._manage_driver(package("headset", false, {installed}), false);
  }
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, "stop service VexoAudioSvc succeeded\n"));
}

}  // namespace
}  // namespace vexo::installer::test
