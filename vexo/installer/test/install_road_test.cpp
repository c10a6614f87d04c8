// The installation road end to end under a machine root of its own: a fixture build installed
// (files, library, links, product entry, uninstaller, driver, process control, service, a
// started program), everything recorded, then uninstalled until nothing of it is left and
// nothing else is gone; a second install runs the previous build's uninstaller first.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "EnvironmentGuard.h"
#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/install_marker.h"
#include "vexo/installer/reboot_record.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/registry_key.h"
#include "winsys/console_session.h"
#include "winsys/device_nodes.h"
#include "winsys/driver_store.h"
#include "winsys/library_registration.h"
#include "winsys/service_manager.h"

namespace vexo::installer::test {
namespace {

// The same string, braces included, goes into the manifest as the product's guid and names the
// subkey under uninstall_key, so the test finds the product entry where the installer must have
// put it.
constexpr const char* guid = "{6F1C2A8E-0B7D-4E35-9A41-2C7F0E9D5B13}";
constexpr const char* uninstall_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Each test works in its own machine root: make_build lays out a depot and announces it as the
// next build, an installer object consumes it, and the two marker files show which of the build's
// scripts really ran.
class install_road_test : public installer_test {
 protected:
  void SetUp() override {
    // The folder has to exist before TMPDIR names it; a later test also iterates over it, and a
    // directory_iterator on a missing folder throws.
    fs::create_directories(root() / "tmp");
    ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
    // A fatal assertion in SetUp makes googletest skip the test body, so no case runs with a
    // console session left over.
    ASSERT_TRUE(winsys::clear_console_session());
  }

  // Every build goes to this one folder, so a second make_build overwrites the files of the first,
  // its uninstall.sh among them.
  fs::path depot_folder() { return root() / "depots/main"; }
  fs::path marker() { return root() / "started.txt"; }
  // Both markers lie outside the depot and the front end folder, so neither installing nor
  // uninstalling has a reason to touch them.
  fs::path uninstaller_marker() { return root() / "uninstaller.txt"; }

  // A build of one depot; `build` names it and its version.
  void make_build(const std::string& build) {
    const fs::path d = depot_folder();
    // The build name is part of the bytes, which lets a test tell from the installed file which
    // build it came from.
    write_file(d / "bin/nimbra.exe", "front end " + build);
    write_file(d / "bin/data/strings.json", "{}");
    write_file(d / "lib/x.dll", "library");
    write_file(d / "drivers/audio.inf", "[Version]\nClass=Media\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n");
    // The script appends its arguments instead of overwriting, so every run leaves one more line
    // and a second run would show up in an exact comparison. Its text doesn't depend on the build.
    write_file(d / "uninstall.sh", "#!/bin/sh\necho \"$@\" >> '" + uninstaller_marker().string() + "'\n");
    ::chmod((d / "uninstall.sh").c_str(), 0755);
    // The raw string is closed and reopened twice to splice in the guid and the marker path. In
    // the last launchable, sh -c takes the argument after the script as $0, so the path needs no
    // quoting inside the script text. The first launchable has a service name, the second only a
    // command.
    write_file(d / "manifest.json", R"({"installer": {
      "product": {"guid": ")" + std::string(guid) + R"(", "name": "{brand} Nimbra", "publisher": "Corvanta"},
      "shortcuts": [{"name": "{brand} Hub", "path": "{frontend_root}\\bin\\nimbra.exe", "onDesktop": true, "onStartMenu": true}],
      "uninstaller": {"executable": "{depot}/uninstall.sh", "arguments": ["--uninstall", "--full"]},
      "files": [{"source": "bin", "destination": "{frontend_root}"},
                {"source": "lib/x.dll", "destination": "{frontend_root}\\lib\\x.dll", "registerLibrary": true}],
      "driverPackages": [{"packageName": "audio", "rebootNeeded": true,
                          "drivers": [{"type": "INF", "source": "{depot}/drivers/audio.inf", "hardwareId": "ROOT\\NIMBRA_AUDIO"}]}],
      "processControl": {"identifiers": ["nimbra_road_test"]},
      "launchables": [
        {"service": "NimbraRoadSvc", "displayName": "Nimbra road", "command": {"executable": "{depot}/bin/nimbra.exe", "arguments": ["--service"]}},
        {"command": {"executable": "/bin/sh", "arguments": ["-c", "echo started > \"$0\"", ")" + marker().string() + R"("]}}]
    }})");
    // manifest.json has to be in this list: a depot that doesn't list it at its top level is not
    // installed, as the last test of this group shows.
    const std::vector<std::string> files = {"manifest.json", "bin/nimbra.exe", "bin/data/strings.json", "lib/x.dll",
                                            "drivers/audio.inf", "uninstall.sh"};
    std::string list;
    // The first name opens with a bare quote and later ones with a comma before it, giving
    // "manifest.json", "bin/nimbra.exe" and so on without a trailing comma, which JSON would
    // refuse.
    for (const std::string& f : files) list += (list.empty() ? "\"" : ", \"") + f + "\"";
    // Written after the depot's files, so the build is announced only once its folder is complete.
    // The version here is the sole source of the product's version; the manifest has none.
    write_file(configuration::paths::next_file(),
               R"({"version": ")" + build + R"(", "buildId": "build-)" + build + R"(", "depots": [{"name": "main", "state": "PRESENT", "localFolder": ")" +
                   depot_folder().string() + R"(", "files": [)" + list + "]}]}");
  }

  fs::path front_end() { return configuration::paths::frontend_root(); }

  // Being a member, the guard is constructed before SetUp changes TMPDIR and destroyed after the
  // test body has ended.
  ostrel::util::test::EnvironmentGuard tmpdir_{"TMPDIR"};
};

TEST_F(install_road_test, a_build_is_installed_recorded_and_then_removed_without_trace) {
  // A foreign file stands in the front end folder before the install, so that the uninstall can be
  // seen to spare it.
  write_file(front_end() / "user notes.txt", "the user's own");
  make_build("2.0");
  {
    // The object ends with this block. What the uninstall below knows therefore has to come from
    // the saved record, not from memory.
    branded_installer inst;
    inst.install();
    // Follows from "rebootNeeded" on the audio driver package.
    EXPECT_TRUE(inst.is_reboot_needed());
  }
  // Installed.
  EXPECT_EQ(read_file(front_end() / "bin/nimbra.exe"), "front end 2.0");
  EXPECT_EQ(read_file(front_end() / "bin/data/strings.json"), "{}");
  EXPECT_EQ(winsys::registered_libraries(), (std::vector<std::string>{(front_end() / "lib/x.dll").string()}));
  EXPECT_EQ(util::registry_key(std::string(uninstall_key) + "\\" + guid).get_string("DisplayVersion", 0), "2.0");
  // "{brand} Hub" from the manifest, with the fixture's fixed brand filled in.
  EXPECT_TRUE(fs::exists(util::platform::get_known_folder_path(winsys::FOLDERID_PublicDesktop) / "Corvanta Hub.lnk"));
  std::string store_path;
  EXPECT_EQ(winsys::driver_package_get_path((depot_folder() / "drivers/audio.inf").string(), store_path),
            winsys::ERROR_SUCCESS);
  EXPECT_EQ(read_reboot_record().names, (std::vector<std::string>{"audio"}));
  winsys::service_description service;
  ASSERT_EQ(winsys::get_service("NimbraRoadSvc", service), winsys::ERROR_SUCCESS);
  // The executable is quoted and its arguments follow outside the quotes. It runs from the depot,
  // not from the copy in the front end folder.
  EXPECT_EQ(service.image_path, "\"" + (depot_folder() / "bin/nimbra.exe").string() + "\" --service");
  // The program runs on its own after install() returns, so its file is polled for, at most 100
  // times 50 ms, or 5 seconds. If it never appears, the next line fails on empty text instead of
  // hanging.
  for (int i = 0; i < 100 && !fs::exists(marker()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(marker()), "started\n");

  const protocol::installer::Installation record =
      installer::load_installation(configuration::paths::installation_file());
  // The folder entry is recorded file by file: nimbra.exe and strings.json from bin, plus x.dll.
  EXPECT_EQ(record.files_size(), 3);
  // Two launchables, one service: the plain command is started but not recorded here.
  EXPECT_EQ(record.services_size(), 1);
  EXPECT_EQ(record.drivers_size(), 1);
  // The record holds the path with {depot} already filled in.
  EXPECT_EQ(record.drivers(0).drivers(0).source(), (depot_folder() / "drivers/audio.inf").string());
  EXPECT_EQ(record.shortcuts_size(), 1);
  EXPECT_EQ(record.product().version(), "2.0");
  EXPECT_EQ(record.uninstaller().executable(), (depot_folder() / "uninstall.sh").string());
  EXPECT_EQ(record.process_control().identifiers(0), "nimbra_road_test");

  // Removed.
  {
    branded_installer inst;
    inst.uninstall();
  }
  EXPECT_EQ(read_file(front_end() / "user notes.txt"), "the user's own");
  for (const char* gone : {"bin", "lib"}) EXPECT_FALSE(fs::exists(front_end() / gone)) << gone;
  EXPECT_TRUE(winsys::registered_libraries().empty());
  EXPECT_EQ(winsys::open_service("NimbraRoadSvc"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);
  std::vector<winsys::driver_package_entry> packages;
  // The assertion comes first because a failed listing could leave the vector empty and let the
  // next check pass for the wrong reason.
  ASSERT_EQ(winsys::list_driver_packages(packages), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(packages.empty());
  std::vector<winsys::device_node> nodes;
  ASSERT_EQ(winsys::list_device_nodes(nodes), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(nodes.empty());
  EXPECT_FALSE(fs::exists(util::platform::get_known_folder_path(winsys::FOLDERID_PublicDesktop) / "Corvanta Hub.lnk"));
  EXPECT_EQ(util::registry_key(std::string(uninstall_key) + "\\" + guid).get_string("DisplayName", 0), "");
  // The depot itself is the pipeline's, not the installer's.
  EXPECT_TRUE(fs::exists(depot_folder() / "bin/nimbra.exe"));
}

TEST_F(install_road_test, a_second_install_runs_the_previous_uninstaller_from_a_private_copy) {
  make_build("2.0");
  {
    branded_installer inst;
    inst.install();
  }
  // This replaces the 2.0 files in place, uninstall.sh included, before the second install starts.
  make_build("2.1");
  {
    branded_installer inst;
    inst.install();
  }
  // Exactly one line: the first install had no predecessor to remove, and the second ran the
  // recorded command once, with the manifest's arguments.
  EXPECT_EQ(read_file(uninstaller_marker()), "--uninstall --full\n");
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, "Launching uninstaller of previous installation...\n"));
  // Its private copy is gone with it.
  for (fs::directory_iterator it(root() / "tmp"), end; it != end; ++it) {
    // rfind with position 0 matches only at the start of the name, so npos means the name doesn't
    // begin with this prefix.
    EXPECT_EQ(it->path().filename().string().rfind("nimbra-uninstaller.", 0), std::string::npos) << it->path();
  }
  EXPECT_EQ(read_file(front_end() / "bin/nimbra.exe"), "front end 2.1");
  EXPECT_EQ(installer::load_installation(configuration::paths::installation_file()).product().version(), "2.1");
}

TEST_F(install_road_test, an_install_run_again_after_the_promotion_installs_the_same_build) {
  make_build("2.0");
  {
    branded_installer inst;
    inst.install();
  }
  // As after an install killed once the build was promoted: NEXT is empty, CURRENT holds it.
  {
    // No make_build in between: this install gets no newly announced build and has to fall back on
    // the promoted one.
    branded_installer inst;
    inst.install();
  }
  EXPECT_EQ(read_file(front_end() / "bin/nimbra.exe"), "front end 2.0");
  const protocol::installer::Installation record =
      installer::load_installation(configuration::paths::installation_file());
  EXPECT_EQ(record.product().version(), "2.0");
  // Still three: the repeated install doesn't add its files to the record a second time.
  EXPECT_EQ(record.files_size(), 3);
  EXPECT_TRUE(fs::exists(depot_folder() / "bin/nimbra.exe"));
}

TEST_F(install_road_test, an_install_that_did_not_finish_is_run_again_and_only_then) {
  make_build("2.0");
  // As a killed install leaves the machine: the build promoted, part of the product written,
  // the mark of its start left behind with nobody holding it.
  {
    branded_installer inst;
    inst.pipeline.promote_build();
  }
  // Cut short compared with "front end 2.0", so the later check can tell a repaired file from one
  // left as it was.
  write_file(front_end() / "bin/nimbra.exe", "front end 2");
  write_file(install_marker::path(), "");
  {
    branded_installer inst;
    {
      // The mark counts as held while this object lives. The inner block ends that before the next
      // attempt, which must then find the install still unfinished.
      const std::unique_ptr<install_marker> running = install_marker::begin();
      ASSERT_TRUE(running);
      EXPECT_FALSE(inst.finish_interrupted_install());  // an install runs: it is not started twice
    }
    EXPECT_TRUE(inst.finish_interrupted_install());
    // The call before completed the install and its mark is gone, so there is nothing left to
    // finish.
    EXPECT_FALSE(inst.finish_interrupted_install());
  }
  EXPECT_FALSE(fs::exists(install_marker::path()));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Warning, "An earlier install did not finish: installing again\n"));
  EXPECT_EQ(read_file(front_end() / "bin/nimbra.exe"), "front end 2.0");
  const protocol::installer::Installation record =
      installer::load_installation(configuration::paths::installation_file());
  EXPECT_EQ(record.product().version(), "2.0");
  EXPECT_EQ(record.files_size(), 3);
  EXPECT_EQ(record.services_size(), 1);
}

TEST_F(install_road_test, the_mark_of_an_install_stays_until_its_record_is_saved) {
  make_build("2.0");
  // A folder stands where the record's lock goes: the install cannot save the record.
  const fs::path lock = configuration::paths::installation_file().string() + ".lock";
  // A directory at this path can't be opened for writing as a lock file, so saving fails while the
  // rest of the install can go ahead.
  fs::create_directories(lock);
  {
    branded_installer inst;
    EXPECT_FALSE(inst.install()) << "an install whose record is not saved did not succeed";
  }
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error,
                            "Failed to install software: the installation file could not be saved\n"));
  // The mark is what lets finish_interrupted_install below know that work remains; removed too
  // early, the machine would keep a product without a record.
  EXPECT_TRUE(fs::exists(install_marker::path()));
  fs::remove(lock);
  {
    branded_installer inst;
    EXPECT_TRUE(inst.finish_interrupted_install());
  }
  EXPECT_FALSE(fs::exists(install_marker::path()));
  EXPECT_EQ(installer::load_installation(configuration::paths::installation_file()).files_size(), 3);
}

TEST_F(install_road_test, install_depot_results_and_the_integration_group) {
  make_build("2.0");
  // Built by hand and passed straight to install_depot, so the build's next file plays no part in
  // the result. make_build is still needed for the files on disk.
  protocol::updates::Depot depot;
  depot.set_name("main");
  depot.set_state(protocol::updates::Depot::PRESENT);
  depot.set_local_folder(depot_folder().string());
  depot.add_files("manifest.json");
  protocol::updates::Depot nested = depot;
  nested.clear_files();
  nested.add_files("sub/manifest.json");
  struct depot_case {
    const char* what;
    protocol::updates::Depot depot;
    tag_map tags;
    std::vector<std::string> groups;
    bool result;
  };
  // The last two cases differ only in the tag: the integration group needs {plugin_path} to be
  // present, while an empty value is accepted.
  const depot_case cases[] = {
      {"plain", depot, {}, {}, true},
      {"manifest only in a sub-folder", nested, {}, {}, false},
      {"integration without a plugin path", depot, {}, {"integration_install"}, false},
      {"integration with an empty plugin path", depot, {{"{plugin_path}", ""}}, {"integration_install"}, true},
  };
  for (const depot_case& c : cases) {
    // A new object per case keeps the in-memory record of one case out of the next; the machine
    // root is shared by all four.
    branded_installer inst;
    EXPECT_EQ(inst.install_depot(c.depot, "build-2.0", c.tags, c.groups), c.result) << c.what;
  }
}

}  // namespace
}  // namespace vexo::installer::test
