// Services and agents: what a created service is given, starting under wait hints, removal with
// its stop wait, and the agents' Run values. Waits run on the virtual tick clock.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/windows_services.h"
#include "vexo/util/registry_key.h"
#include "winsys/file_lock.h"
#include "winsys/service_manager.h"
#include "winsys/tick_clock.h"

namespace vexo::installer::test {
namespace {

// The tests put services with scripted status sequences into the service manager and drive them
// through the installer's functions. Results are read back from the manager, the registry and the
// log. The virtual clock lets long stop and start waits pass at once.
class services_test : public installer_test {
 protected:
  void SetUp() override { winsys::use_virtual_tick_clock(1000); }
  void TearDown() override { winsys::use_real_tick_clock(); }

  // Sets just the name and the state; a test adds a start or stop script where the service should
  // take its time. Created directly in the manager, such a service skips the settings that
  // install_service applies.
  static winsys::service_description service(const std::string& name, std::uint32_t state) {
    winsys::service_description d;
    d.name = name;
    d.status.state = state;
    return d;
  }
  bool logged(ostrel::util::ui32 level, const std::string& message) { return log_.contains(level, message); }
};

constexpr ostrel::util::ui32 info = ostrel::util::LoggerMgr::Info;
constexpr ostrel::util::ui32 error = ostrel::util::LoggerMgr::Error;

TEST_F(services_test, poll_interval_is_a_tenth_of_the_hint_within_one_and_ten_seconds) {
  // A tenth of the hint is held between 1000 and 10,000 ms. 9999 gives 999 and is raised to 1000,
  // 20,000 gives 2000 unchanged, and 300,000 gives 30,000 and is lowered to 10,000. A hint of 0
  // still waits a second, so polling can't turn into a busy loop.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1000}, {9999, 1000}, {20000, 2000}, {300000, 10000}};
  for (const auto& [hint, interval] : cases) EXPECT_EQ(windows::poll_interval_ms(hint), interval) << hint;
}

TEST_F(services_test, created_services_start_automatically_restart_and_may_be_started_by_everybody) {
  windows::install_service("NimbraSvc", "Nimbra service", "\"C:\\Program Files\\NIMBRA\\svc.exe\" --service", false);
  windows::install_service("NimbraDrv", "Nimbra driver", "C:\\Program Files\\NIMBRA\\drv.sys", true);
  for (const char* name : {"NimbraSvc", "NimbraDrv"}) {
    winsys::service_description d;
    ASSERT_EQ(winsys::get_service(name, d), winsys::ERROR_SUCCESS) << name;
    EXPECT_EQ(d.start_type, winsys::SERVICE_AUTO_START) << name;
    EXPECT_EQ(d.status.state, winsys::SERVICE_RUNNING) << name;
    EXPECT_TRUE(d.account.empty()) << name;
    // S-1-1-0 is the Windows identifier for everyone and 0x10 the right to start a service. It is
    // the one right granted, so a user without administrator rights may start the service but
    // gains no right to stop or change it from this entry.
    EXPECT_EQ(d.access, (std::vector<winsys::service_access_entry>{{"S-1-1-0", 0x10}})) << name;
    // With an endless reset period the failure count isn't cleared, and the single action, a
    // restart after 5000 ms, is the one configured for failures.
    EXPECT_EQ(d.failure_reset_period, winsys::INFINITE_PERIOD) << name;
    EXPECT_EQ(d.failure_actions, (std::vector<winsys::service_failure_action>{{winsys::SC_ACTION_RESTART, 5000}}))
        << name;
  }
  winsys::service_description driver;
  ASSERT_EQ(winsys::get_service("NimbraDrv", driver), winsys::ERROR_SUCCESS);
  EXPECT_EQ(driver.service_type, winsys::SERVICE_KERNEL_DRIVER);
  // The command is stored exactly as passed in. Quotes around a path with spaces are the caller's
  // work: the service above was given them, the kernel driver was not.
  EXPECT_EQ(driver.image_path, "C:\\Program Files\\NIMBRA\\drv.sys");
  EXPECT_TRUE(logged(info, "NimbraSvc is installed.\n"));
  EXPECT_TRUE(logged(info, "NimbraSvc is set to automatically restart after 5000 milliseconds.\n"));
  EXPECT_TRUE(logged(info, "Service started successfully.\n"));

  // A name that is taken leaves the service as it was.
  windows::install_service("nimbrasvc", "Other", "other.exe", true);
  // Service names ignore case, so nimbrasvc collides with NimbraSvc. 0x431 is 1073, the Windows
  // error for a service that already exists.
  EXPECT_TRUE(logged(error, "CreateService failed w/err 0x00000431\n"));
  winsys::service_description kept;
  ASSERT_EQ(winsys::get_service("NimbraSvc", kept), winsys::ERROR_SUCCESS);
  EXPECT_EQ(kept.display_name, "Nimbra service");
}

TEST_F(services_test, start_follows_the_status_and_gives_up_after_the_wait_hint) {
  winsys::service_description stuck = service("Stuck", winsys::SERVICE_STOPPED);
  // A script entry holds the state, the check point and the wait hint that the service reports.
  // Here the check point stays at 1, so no progress is seen and the start is given up once the
  // hint of 3000 ms has run out.
  stuck.start_script = {{winsys::SERVICE_START_PENDING, 1, 3000}, {winsys::SERVICE_START_PENDING, 1, 3000}};
  winsys::service_description slow = service("Slow", winsys::SERVICE_STOPPED);
  // The check point rises with each status, and each rise starts the wait anew. A service may thus
  // take longer than a single hint of 2000 ms as long as it shows progress.
  slow.start_script = {{winsys::SERVICE_START_PENDING, 1, 2000}, {winsys::SERVICE_START_PENDING, 2, 2000},
                       {winsys::SERVICE_START_PENDING, 3, 2000}, {winsys::SERVICE_RUNNING, 0, 0}};
  // Gives up at once, reporting why: the process ended (1067).
  winsys::service_description failing = service("Failing", winsys::SERVICE_STOPPED);
  failing.start_script = {{winsys::SERVICE_START_PENDING, 1, 1000}, {winsys::SERVICE_STOPPED, 0, 0, 1067}};
  winsys::service_description stopping = service("Stopping", winsys::SERVICE_STOP_PENDING);
  // A service that is still stopping has to be waited for before it can be started. This one makes
  // no progress, so the wait times out and its state remains stop pending.
  stopping.status = {winsys::SERVICE_STOP_PENDING, 1, 1000};
  for (const auto& d : {service("Running", winsys::SERVICE_RUNNING), stuck, slow, failing, stopping}) {
    ASSERT_EQ(winsys::create_service(d), winsys::ERROR_SUCCESS);
  }
  struct start_case {
    const char* name;
    ostrel::util::ui32 level;
    std::string message;
    // 0 marks a service that doesn't exist, for which there is no state to read back.
    std::uint32_t state;
  };
  const start_case cases[] = {
      {"Running", info, "Cannot start the service because it is already running, status is 4\n",
       winsys::SERVICE_RUNNING},
      {"Stuck", error, "Service not started. \nCurrent State: 2\nExit Code: 0\nCheck Point: 1\nWait Hint: 3000\n",
       winsys::SERVICE_START_PENDING},
      {"Slow", info, "Service started successfully.\n", winsys::SERVICE_RUNNING},
      {"Failing", error, "Service not started. \nCurrent State: 1\nExit Code: 1067\nCheck Point: 0\nWait Hint: 0\n",
       winsys::SERVICE_STOPPED},
      {"Stopping", error, "Timeout waiting for service to stop\n", winsys::SERVICE_STOP_PENDING},
      {"Missing", error, "QueryServiceStatusEx failed (1060)\n", 0},
  };
  for (const start_case& c : cases) {
    const std::uint32_t before = winsys::get_tick_count();
    windows::start_service(c.name);
    EXPECT_TRUE(logged(c.level, c.message)) << c.name;
    winsys::service_description d;
    if (c.state != 0) {
      ASSERT_EQ(winsys::get_service(c.name, d), winsys::ERROR_SUCCESS);
      EXPECT_EQ(d.status.state, c.state) << c.name;
    }
    // The limit is in virtual time and holds for each case by itself, so no status sequence may
    // keep start_service waiting for longer than ten seconds.
    EXPECT_LE(winsys::get_tick_count() - before, 10000u) << c.name;
  }
}

TEST_F(services_test, removal_stops_within_a_limit_and_deletes) {
  winsys::service_description never = service("Never", winsys::SERVICE_RUNNING);
  // The script ends in stop pending, so this service doesn't reach the stopped state. "Later"
  // below gets there with its third status.
  never.stop_script = {{winsys::SERVICE_STOP_PENDING, 1, 1000}};
  winsys::service_description later = service("Later", winsys::SERVICE_RUNNING);
  later.stop_script = {{winsys::SERVICE_STOP_PENDING, 1, 1000}, {winsys::SERVICE_STOP_PENDING, 2, 1000},
                       {winsys::SERVICE_STOPPED, 0, 0}};
  for (const auto& d : {service("Idle", winsys::SERVICE_STOPPED), never, later}) {
    ASSERT_EQ(winsys::create_service(d), winsys::ERROR_SUCCESS);
  }
  const std::uint32_t before = winsys::get_tick_count();
  windows::uninstall_service("Idle");
  windows::uninstall_service("Later");
  windows::uninstall_service("Never");
  windows::uninstall_service("Missing");
  // A service that is already stopped gets no stop request and is deleted directly.
  EXPECT_FALSE(logged(info, "Stopping Idle.\n"));
  EXPECT_TRUE(logged(info, "Idle is removed.\n"));
  EXPECT_TRUE(logged(info, "Stopping Later.\n"));
  EXPECT_TRUE(logged(info, "\nLater is stopped.\n"));
  EXPECT_TRUE(logged(error, "\nNever failed to stop.\n"));
  // A failed stop doesn't prevent the deletion. The service is removed all the same, so one that
  // hangs can't block the uninstallation.
  EXPECT_TRUE(logged(info, "Never is removed.\n"));
  EXPECT_TRUE(logged(error, "OpenService failed w/err 0x00000424\n"));
  // The sum covers all four calls. Only "Never" may use up the stop limit; the short waits for
  // "Later" have to fit into the extra 5000 ms.
  EXPECT_LE(winsys::get_tick_count() - before, windows::stop_wait_limit_ms + 5000);
  for (const char* name : {"Idle", "Later", "Never"}) {
    EXPECT_EQ(winsys::open_service(name), winsys::ERROR_SERVICE_DOES_NOT_EXIST) << name;
  }
}

TEST_F(services_test, agents_live_in_an_existing_run_key_only) {
  const util::registry_key run(windows::run_key);
  windows::install_agent("nimbra_agent", "\"C:\\x\\agent.exe\" --a");
  // Without the Run key nothing is stored and the key isn't created; reading a missing value gives
  // empty text.
  EXPECT_EQ(run.get_string("nimbra_agent", 0), "");
  ASSERT_TRUE(util::registry_key("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion").create_key("Run"));
  windows::install_agent("nimbra_agent", "\"C:\\x\\agent.exe\" --a");
  EXPECT_EQ(run.get_string("nimbra_agent", 0), "\"C:\\x\\agent.exe\" --a");
  EXPECT_TRUE(logged(info, "Creating user service (agent) nimbra_agent with path \"C:\\x\\agent.exe\" --a\n"));
  windows::uninstall_agent("nimbra_agent");
  EXPECT_EQ(run.get_string("nimbra_agent", 0), "");
}

TEST_F(services_test, launchables_become_services_or_agents_and_are_recorded) {
  using protocol::installer::Installer_Launchable;
  protocol::updates::Depot depot;
  // The folder name contains a space on purpose for the checks below: the path of an ordinary
  // service has to be quoted, or Windows could split it at the space.
  depot.set_local_folder((root() / "C/depots/main depot").string());
  auto launchable = [](const std::string& name, bool console_user, bool kernel, bool command) {
    Installer_Launchable l;
    l.set_service(name);
    l.set_display_name(name + " display");
    l.set_as_console_user(console_user);
    l.set_as_kernel(kernel);
    if (command) {
      l.mutable_command()->set_executable("{depot}/bin/" + name + ".exe");
      l.mutable_command()->add_arguments("--run");
    }
    return l;
  };
  installer inst;
  inst._install_service(launchable("Svc", false, false, true), depot);
  inst._install_service(launchable("Drv", false, true, true), depot);
  inst._install_service(launchable("Agent", true, false, true), depot);
  // A launchable without a command is reported as a manifest error. It must be neither created nor
  // recorded, which is why the record below has three entries for four calls.
  inst._install_service(launchable("Bare", false, false, false), depot);
  EXPECT_TRUE(logged(error, "Manifest error: service Bare has no command line definition!\n"));

  const std::string bin = depot.local_folder() + "/bin/";
  winsys::service_description d;
  ASSERT_EQ(winsys::get_service("Svc", d), winsys::ERROR_SUCCESS);
  EXPECT_EQ(d.image_path, "\"" + bin + "Svc.exe\" --run");
  EXPECT_EQ(d.service_type, winsys::SERVICE_WIN32_OWN_PROCESS);
  ASSERT_EQ(winsys::get_service("Drv", d), winsys::ERROR_SUCCESS);
  // A kernel driver gets the bare path of its file: no quotes, and the argument --run is left out.
  EXPECT_EQ(d.image_path, bin + "Drv.exe");
  EXPECT_EQ(d.service_type, winsys::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(winsys::open_service("Agent"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(winsys::open_service("Bare"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(inst.installation.services_size(), 3);
  const auto& agent = inst.installation.services(2);
  EXPECT_EQ(agent.service(), "Agent");
  EXPECT_TRUE(agent.as_console_user());
  // The record holds the command with {depot} already replaced, so set_agents can use it later
  // without knowing the depot.
  EXPECT_EQ(agent.command().executable(), bin + "Agent.exe");
  EXPECT_EQ(agent.command().arguments(0), "--run");

  // The agents of the saved record go into the Run key and out again; services stay.
  inst._save_installation_file();
  // The key is made only now, after the agent was installed, so the value read below must have
  // been written by set_agents from the saved record.
  ASSERT_TRUE(util::registry_key("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion").create_key("Run"));
  const util::registry_key run(windows::run_key);
  set_agents(true);
  EXPECT_EQ(run.get_string("Agent", 0), "\"" + bin + "Agent.exe\" --run");
  EXPECT_EQ(run.get_string("Svc", 0), "");
  set_agents(false);
  EXPECT_EQ(run.get_string("Agent", 0), "");

  // The record is read as its writer leaves it, never in the middle: here while it is held, the
  // record is gone a while, as a writer may take it away and put it back.
  const fs::path record = configuration::paths::installation_file();
  std::thread reader;
  {
    const winsys::exclusive_file_lock held(record.string() + ".lock", 0600);
    fs::rename(record, record.string() + ".away");
    // The reader starts while the record is missing. If set_agents read without taking the lock,
    // it would find no record, set no agent, and the check after the join would fail.
    reader = std::thread([] { set_agents(true); });
    // This is a real pause, since the virtual clock doesn't drive threads. It gives the reader
    // time to reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::rename(record.string() + ".away", record);
    EXPECT_EQ(run.get_string("Agent", 0), "") << "not read while the record is held";
  }
  // The join has to stand outside the block: the reader waits for the lock that is released at its
  // end, so joining inside would hang.
  reader.join();
  EXPECT_EQ(run.get_string("Agent", 0), "\"" + bin + "Agent.exe\" --run");
  set_agents(false);
  // The agent's value was already taken out of the Run key by the call above, and removing the
  // agent must still succeed.
  for (const auto& entry : inst.installation.services()) EXPECT_TRUE(uninstall_service_or_agent(entry));
  EXPECT_EQ(winsys::open_service("Svc"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(winsys::open_service("Drv"), winsys::ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace vexo::installer::test
