// The uninstallation road: everything the record lists goes (services, agents, libraries,
// drivers, files, folders deepest first, links, the product entry), what the installer did not
// put there stays, the product's programs are asked to stop and ended after the shared wait,
// and only items the installer itself moved aside are deleted at the next start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RunCommand.h"
#include "ostrel/util/ChildProcess.h"
#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installation_file.h"
#include "vexo/installer/windows_services.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/platform/processes.h"
#include "vexo/util/registry_key.h"
#include "winsys/device_nodes.h"
#include "winsys/driver_store.h"
#include "winsys/library_registration.h"
#include "winsys/service_manager.h"
#include "winsys/tick_clock.h"

namespace vexo::installer::test {
namespace {

using protocol::installer::Installation;

// Product entries are subkeys of this key. The tests use two of them: the GUID in braces that the
// record carries, and a fixed one that remove_everything deletes.
constexpr const char* uninstall_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class uninstall_test : public installer_test {
 protected:
  // Waits run on a virtual clock, so a ten-second wait costs no real time and can be measured
  // exactly. The tests compare differences between ticks, so the start value itself doesn't
  // matter.
  void SetUp() override { winsys::use_virtual_tick_clock(5000); }
  void TearDown() override { winsys::use_real_tick_clock(); }

  fs::path product() { return root() / "C/Program Files/NIMBRA"; }

  // A machine with an installed product: its files, folders, service, agent, library, driver,
  // links and entry, and the record that lists them; plus a file the user added.
  void install_fixture(branded_installer& inst) {
    // Each step below both changes the machine and lists the change in the record. The
    // uninstalling tests use a second installer object, so the saved record is their only source
    // for what has to go.
    Installation& record = inst.installation;
    // Parents are listed before their children, and the drivers folder is added at the end. The
    // removal can't simply follow the order of the record: product() and bin would still hold
    // bin/plugins when their turn came.
    for (const fs::path& folder : {product(), product() / "bin", product() / "bin/plugins"}) {
      fs::create_directories(folder);
      record.add_folders()->set_path(folder.string());
    }
    for (const char* name : {"bin/a.dll", "bin/plugins/p.dat", "readme.txt"}) {
      write_file(product() / name, name);
      record.add_files()->set_path((product() / name).string());
    }
    // This file is listed but not created. A recorded file that is already missing must count as
    // removed and must not stop the uninstallation.
    record.add_files()->set_path((product() / "gone.txt").string());
    // Index 0 is bin/a.dll, the first name in the loop above, and the same library is registered
    // on the next line. If the names are reordered, the flag lands on another file.
    record.mutable_files(0)->set_register_library(true);
    ASSERT_TRUE(inst._register_library(product() / "bin/a.dll"));
    // This file is in no list, so bin isn't empty when the removal reaches it; bin and the product
    // folder therefore stay on disk.
    write_file(product() / "bin/user.cfg", "the user's own");

    windows::install_service("NimbraSvc", "Nimbra", "\"svc.exe\"", false);
    auto* service = record.add_services();
    service->set_service("NimbraSvc");
    // The Run key has to exist first, because install_agent writes into an existing key and
    // doesn't create one.
    ASSERT_TRUE(util::registry_key("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion").create_key("Run"));
    windows::install_agent("nimbra_agent", "\"agent.exe\"");
    auto* agent = record.add_services();
    agent->set_service("nimbra_agent");
    // Services and agents share one list in the record. This flag sends the removal to the Run
    // value and not to the service manager.
    agent->set_as_console_user(true);
    record.add_autostartables()->set_name("agent");

    // The INF has to be on disk before the package is installed, because the driver's source
    // points at it. It is also recorded as an ordinary file, so the uninstallation must remove
    // both the driver and this copy.
    write_file(product() / "drivers/audio.inf", "[Version]\nClass=Media\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n");
    protocol::installer::DriverPackage package;
    package.set_package_name("audio");
    auto* driver = package.add_drivers();
    driver->set_type(protocol::installer::DriverPackage_Driver::INF);
    driver->set_source((product() / "drivers/audio.inf").string());
    driver->set_hardware_id("ROOT\\NIMBRA_AUDIO");
    inst._install_driver_package(package);
    *record.add_drivers() = package;
    record.add_files()->set_path((product() / "drivers/audio.inf").string());
    record.add_folders()->set_path((product() / "drivers").string());

    protocol::installer::Shortcut shortcut;
    // The record keeps the name with its {brand} token, while the link on disk is "Corvanta
    // Hub.lnk". The removal has to make the same replacement to find the link again.
    shortcut.set_name("{brand} Hub");
    shortcut.set_path("C:\\Program Files\\NIMBRA\\readme.txt");
    shortcut.set_on_desktop(true);
    shortcut.set_on_start_menu(true);
    ASSERT_TRUE(inst._create_shortcut(shortcut));
    *record.add_shortcuts() = shortcut;

    protocol::installer::Installer section;
    section.mutable_product()->set_guid("{6F1C2A8E-0B7D-4E35-9A41-2C7F0E9D5B13}");
    section.mutable_product()->set_name("Nimbra");
    ASSERT_TRUE(inst._save_product_information(section, "1.0"));
    *record.mutable_product() = section.product();
    inst._save_installation_file();
  }

  fs::path desktop_link() { return util::platform::get_known_folder_path(winsys::FOLDERID_PublicDesktop) / "Corvanta Hub.lnk"; }
  fs::path start_menu_folder() {
    return util::platform::get_known_folder_path(winsys::FOLDERID_CommonStartMenu) / "Programs/Vexo";
  }
};

TEST_F(uninstall_test, removes_everything_recorded_and_leaves_what_the_user_added) {
  std::vector<std::int32_t> stages;
  {
    branded_installer inst;
    install_fixture(inst);
  }
  // This shows that the link was really made where the test looks for it; without it, the check
  // for its absence at the end would also pass on a wrong path.
  ASSERT_TRUE(fs::exists(desktop_link()));
  branded_installer inst;
  inst.set_progress_callback([&](std::int32_t stage) { stages.push_back(stage); });
  inst.uninstall();

  EXPECT_EQ(stages, (std::vector<std::int32_t>{1, 2, 3, 0}));
  // bin/plugins goes because its one file was recorded. bin isn't in this list: it still holds the
  // user's file.
  for (const char* gone : {"bin/a.dll", "bin/plugins", "readme.txt", "drivers"}) {
    EXPECT_FALSE(fs::exists(product() / gone)) << gone;
  }
  EXPECT_EQ(read_file(product() / "bin/user.cfg"), "the user's own");
  EXPECT_EQ(winsys::open_service("NimbraSvc"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(util::registry_key(windows::run_key).get_string("nimbra_agent", 0), "");
  EXPECT_TRUE(winsys::registered_libraries().empty());
  std::vector<winsys::driver_package_entry> packages;
  ASSERT_EQ(winsys::list_driver_packages(packages), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(packages.empty());
  // Removing a driver has two sides, the package in the driver store and the device node created
  // for its hardware id. Checking the packages alone would miss a node left behind.
  std::vector<winsys::device_node> nodes;
  ASSERT_EQ(winsys::list_device_nodes(nodes), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(nodes.empty());
  EXPECT_FALSE(fs::exists(desktop_link()));
  EXPECT_FALSE(fs::exists(start_menu_folder()));
  EXPECT_NE(util::registry_key(uninstall_key).parse_root(), std::nullopt);
  EXPECT_EQ(util::registry_key(std::string(uninstall_key) + "\\{6F1C2A8E-0B7D-4E35-9A41-2C7F0E9D5B13}")
                .get_string("DisplayName", 0),
            "");

  // The saved record keeps what the road leaves listed.
  const Installation saved = installer::load_installation(configuration::paths::installation_file());
  EXPECT_EQ(saved.files_size(), 0);
  EXPECT_EQ(saved.folders_size(), 0);
  EXPECT_EQ(saved.services_size(), 0);
  // The lists of files, folders and services are emptied, even though two of the folders are still
  // on disk. Drivers, shortcuts and the product stay in the record although they are gone from the
  // machine, so an entry there doesn't prove that the item still exists.
  EXPECT_EQ(saved.drivers_size(), 1);
  EXPECT_EQ(saved.shortcuts_size(), 1);
  EXPECT_TRUE(saved.has_product());
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, "  uninstalled service NimbraSvc\n"));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, " removed file: " + (product() / "gone.txt").string() + "\n"));
}

TEST_F(uninstall_test, full_uninstall_removes_the_data_folders_and_reports_the_end_once) {
  {
    branded_installer inst;
    install_fixture(inst);
  }
  write_file(configuration::paths::local_app_data_directory() / "settings.db", "s");
  write_file(configuration::paths::roaming_app_data_directory() / "r.json", "r");
  std::vector<std::int32_t> stages;
  branded_installer inst;
  inst.set_progress_callback([&](std::int32_t stage) { stages.push_back(stage); });
  inst.uninstall_full();
  // The full road adds stage 4 after the stages of the plain one. The closing 0, which uninstall()
  // reports when it runs alone, must come once, after the data folders are gone, or a listener
  // would take the work as finished too early.
  EXPECT_EQ(stages, (std::vector<std::int32_t>{1, 2, 3, 4, 0}));
  for (const fs::path& folder :
       {configuration::paths::updater_storage_directory(), configuration::paths::roaming_app_data_directory(),
        configuration::paths::local_app_data_directory()}) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  // The plain uninstallation saves the record again; the full one must leave no record file at
  // all.
  EXPECT_FALSE(fs::exists(configuration::paths::installation_file()));
}

TEST_F(uninstall_test, programs_are_asked_to_stop_then_ended_after_the_shared_wait) {
  // Two programs under the product's names that never end.
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  std::vector<std::unique_ptr<ostrel::util::ChildProcess>> children;
  for (const char* name : {"nimbra_tray_test.exe", "nimbra_helper_test.exe"}) {
    // Copies of sleep act as the product's programs, since a process is found by the name of its
    // file. They would run for 60 seconds and don't react to a request to stop in the product's
    // own way.
    fs::copy_file("/bin/sleep", bin / name);
    children.push_back(std::make_unique<ostrel::util::ChildProcess>((bin / name).string()));
    children.back()->AddArgument("60");
    children.back()->Spawn(false);
  }
  Installation record;
  // The identifiers come without .exe, while the programs on disk have it, so the installer has to
  // match the two forms.
  record.mutable_process_control()->add_identifiers("nimbra_tray_test");
  record.mutable_process_control()->add_identifiers("nimbra_helper_test");
  installer::save_installation(record, configuration::paths::installation_file());
  std::vector<std::int32_t> stages;
  branded_installer inst;
  inst.set_progress_callback([&](std::int32_t stage) { stages.push_back(stage); });
  const std::uint32_t before = winsys::get_tick_count();
  inst.uninstall();
  // Two programs hold out, yet the clock moves by 10,000 ms in total. One wait is shared by all of
  // them; a wait for each program would give 20,000.
  EXPECT_EQ(winsys::get_tick_count() - before, 10000u);
  for (auto& child : children) {
    // This limit is in real time, unlike the wait above. Finishing within five seconds shows that
    // the programs were ended and didn't run out their 60 seconds.
    EXPECT_EQ(child->Wait(ostrel::util::TimeSpec::FromMilliseconds(5000)), ostrel::util::ChildProcess::Finished);
  }
  EXPECT_TRUE(util::platform::find_processes_by_name("nimbra_tray_test.exe").empty());
  // Compared with a run without programs, -1 and a second 1 appear before stage 2. A listener must
  // therefore accept a negative stage and a stage that repeats.
  EXPECT_EQ(stages, (std::vector<std::int32_t>{1, -1, 1, 2, 3, 0}));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, "Shutting down and locking nimbra_helper_test\n"));
}

TEST_F(uninstall_test, only_items_the_installer_moved_aside_are_deleted_at_the_next_start) {
  // renamed_path only makes up the new name; the file and the folder are created by the test
  // itself below.
  const fs::path moved = renamed_path(product() / "bin/b.dll");
  const fs::path moved_folder = renamed_path(product() / "old");
  const fs::path foreign = product() / "bin/keep.me";
  write_file(moved, "moved");
  fs::create_directories(moved_folder);
  write_file(foreign, "not ours");
  Installation record;
  // All three are listed, so a place in the list isn't enough to be deleted. The name must also
  // have the form that renamed_path gives, which keep.me lacks.
  for (const fs::path& item : {moved, moved_folder, foreign}) record.add_renamed_items(item.string());
  installer::save_installation(record, configuration::paths::installation_file());

  branded_installer inst;
  inst.clean_renamed_items();
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(moved_folder));
  EXPECT_EQ(read_file(foreign), "not ours");
  // The list is emptied completely, the foreign item included, so the next start doesn't look at
  // it again.
  EXPECT_EQ(installer::load_installation(configuration::paths::installation_file()).renamed_items_size(), 0);

  // The new name: the stem, a dot and a lower-case version 4 UUID, as Python reads it.
  EXPECT_EQ(moved.parent_path(), product() / "bin");
  const std::string name = moved.filename().string();
  ASSERT_EQ(name.substr(0, 2), "b.");
  const auto result = ostrel::util::test::RunCommand(
      "python3 -c 'import sys,uuid; u=uuid.UUID(sys.argv[1]); print(u.version, str(u)==sys.argv[1])' " + name.substr(2));
  // The comparison in Python prints True only if the text is already in the standard form, lower
  // case with hyphens; an upper-case UUID would parse as version 4 but print False.
  EXPECT_EQ(result.out, "4 True\n");
}

// The product's programs under names of this test's own, so that no other program is ended.
class removing_installer : public branded_installer {
 public:
  std::vector<std::string> names = {"nimbra_front_remove_test.exe", "nimbra_agent_remove_test.exe"};
  // The qualified call goes past the override below and gives the product's real list, so that
  // list can be checked without ending programs of those names.
  std::vector<std::string> product_programs() const { return installer::_program_names(); }

 protected:
  std::vector<std::string> _program_names() const override { return names; }
};

TEST_F(uninstall_test, remove_everything_stops_ends_and_deletes_what_the_product_left) {
  {
    // A complete product with its record is installed first, to show that remove_everything works
    // from its own fixed names and not from the record.
    branded_installer inst;
    install_fixture(inst);
  }
  for (const char* name : {"NIMBRAUpdaterService", "NIMBRATemperatureService"}) {
    windows::install_service(name, name, "\"svc.exe\"", false);
  }
  const std::string product_key = std::string(uninstall_key) + "\\8b3e6f41-2c9a-4d75-b0e8-61a4f9c3d2e7";
  ASSERT_TRUE(util::registry_key(product_key).set_string("DisplayName", "Nimbra", true));
  write_file(configuration::paths::local_app_data_directory() / "settings.db", "s");
  write_file(configuration::paths::roaming_app_data_directory() / "r.json", "r");
  write_file(configuration::paths::analytics_directory() / "a.json", "a");
  removing_installer inst;
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  std::vector<std::unique_ptr<ostrel::util::ChildProcess>> programs;
  for (const std::string& name : inst.names) {
    fs::copy_file("/bin/sleep", bin / name);
    programs.push_back(std::make_unique<ostrel::util::ChildProcess>((bin / name).string()));
    programs.back()->AddArgument("60");
    programs.back()->Spawn(false);
  }

  std::vector<std::int32_t> stages;
  inst.set_progress_callback([&](std::int32_t stage) { stages.push_back(stage); });
  inst.remove_everything();
  // Stage 4 comes before stage 3 here, the reverse of the full uninstallation, and stage 2 is
  // absent. Listeners can't rely on rising numbers.
  EXPECT_EQ(stages, (std::vector<std::int32_t>{1, 4, 3, 0}));
  EXPECT_EQ(inst.progress(), 0.0f);
  for (const char* name : {"NIMBRAUpdaterService", "NIMBRATemperatureService"}) {
    winsys::service_status status;
    // The services are stopped but not deleted: the query must still find them. This differs from
    // uninstall(), after which a recorded service no longer exists.
    ASSERT_EQ(winsys::query_service_status(name, status), winsys::ERROR_SUCCESS) << name;
    EXPECT_EQ(status.state, winsys::SERVICE_STOPPED) << name;
  }
  for (auto& program : programs) {
    EXPECT_EQ(program->Wait(ostrel::util::TimeSpec::FromMilliseconds(5000)), ostrel::util::ChildProcess::Finished);
  }
  for (const std::string& name : inst.names) EXPECT_TRUE(util::platform::find_processes_by_name(name).empty()) << name;
  EXPECT_EQ(util::registry_key(product_key).get_string("DisplayName", 0), "");
  for (const fs::path& folder :
       {configuration::paths::updater_storage_directory(), configuration::paths::roaming_app_data_directory(),
        configuration::paths::local_app_data_directory()}) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  // What the record lists is not its business: the product's files stay where they are.
  EXPECT_TRUE(fs::exists(product() / "readme.txt"));
  EXPECT_EQ(inst.product_programs(),
            (std::vector<std::string>{"nimbra.exe", "nimbra_agent.exe", "nimbra_updater.exe"}));
}

// The clean-up reads the record, deletes the items and saves the record again. If it wrote back
// the copy it had read at the start, a change saved by another process in between would be lost.
// The test makes such a save at exactly that moment and expects the added folder to survive.
TEST_F(uninstall_test, what_the_service_saves_while_renamed_items_are_cleaned_is_kept) {
  const fs::path moved = renamed_path(product() / "bin/b.dll");
  write_file(moved, "moved");
  const fs::path file = configuration::paths::installation_file();
  Installation record;
  record.add_renamed_items(moved.string());
  installer::save_installation(record, file);
  Installation services = record;
  services.add_folders()->set_path((product() / "recorded by the service").string());
  // The text is made before the fork, so the child has little more to do than take the lock and
  // write it.
  const std::string services_text = installation_to_text(services);

  // The service saves its record (under the record's lock, written whole) just as the clean-up
  // deletes the item; the clean-up goes on once that save is made, or waits for the lock.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t service = -1;
  int status = -1;
  const auto hook = [&](const ostrel::util::test::RecordingLogger::Record& entry) {
    // The hook runs inside the clean-up's logging call, which holds the clean-up at that point. It
    // acts on the first message that begins with this text; the check of service keeps it from
    // forking twice.
    if (service != -1 || entry.message.rfind("About to remove_all renamed item", 0) != 0) return;
    service = ::fork();
    if (service == 0) {
      // Another process shares none of this one's open files (and so none of its locks).
      if (::dup2(ready[1], 3) != 3 || ::close_range(4, ~0u, 0) != 0) ::_exit(3);
      const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The first try doesn't block, so the child learns whether the clean-up holds the lock at
      // this moment.
      const bool waits = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      // The answer has to be sent before the child blocks. Otherwise the parent would sit in
      // read() while holding the lock the child waits for, and neither could go on.
      if (::write(3, waits ? "w" : "s", 1) != 1) ::_exit(2);
      if (waits) ::flock(fd, LOCK_EX);
      ::_exit(util::platform::replace_file(file, services_text) ? 0 : 1);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    // After "s" the child owns the lock, so the parent waits here until the save is complete.
    // After "w" it must return at once, because the child can't continue until the clean-up
    // releases the lock; the child is then collected after the clean-up.
    if (state == 's') {
      ASSERT_EQ(::waitpid(service, &status, 0), service);
    }
  };
  auto& logger = ostrel::util::GlobalLoggerMgr::Instance();
  logger.Reset(ostrel::util::LoggerMgr::Development, ostrel::util::LoggerMgr::All, 0, true, "GlobalLoggerMgr", -1,
               0xFFFFFFFFu);
  logger.AddLogger("installer", ostrel::util::test::MakeRecorder(ostrel::util::LoggerMgr::Development, hook));

  branded_installer inst;
  inst.clean_renamed_items();
  // If the log message were reworded, the hook would not fork and the rest would prove nothing, so
  // the test stops here in that case.
  ASSERT_GT(service, 0);
  if (status == -1) {
    ASSERT_EQ(::waitpid(service, &status, 0), service);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(fs::exists(moved));
  const Installation saved = installer::load_installation(file);
  // The folder must be there whichever side saved last. The list of renamed items isn't checked,
  // because a child that had to wait writes its own text last, and that text still names the
  // deleted item.
  ASSERT_EQ(saved.folders_size(), 1);
  EXPECT_EQ(saved.folders(0).path(), services.folders(0).path());
}

}  // namespace
}  // namespace vexo::installer::test
