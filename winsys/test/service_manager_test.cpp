/*
 * Exercises the service database through its public calls: creating, starting, stopping, querying,
 * configuring and deleting services, with the error code each refusal gives. Every test makes its
 * own machine root first, so it begins with an empty database and can overwrite the database file
 * without touching another test's. The order of calls matters throughout, because each one works
 * on the state the previous ones stored.
 */
#include "winsys/service_manager.h"

#include <gtest/gtest.h>

#include "scoped_machine_root.h"
#include "winsys/errors.h"

namespace {

// Fills in the name, state and dependencies; the other settings keep their defaults unless a test
// changes them before creating the service.
winsys::service_description service(const std::string& name, std::uint32_t state,
                                    std::vector<std::string> dependencies = {}) {
  winsys::service_description description;
  description.name = name;
  description.status.state = state;
  description.dependencies = std::move(dependencies);
  return description;
}

TEST(ServiceManager, RequestsFollowTheStatesAndDependencies) {
  winsys_test::scoped_machine_root root;
  // The request list belongs to the process, not the machine root, so it is emptied for the exact
  // comparison at the end.
  winsys::clear_service_requests();
  winsys::service_description disabled = service("Off", winsys::SERVICE_STOPPED);
  disabled.disabled = true;
  ASSERT_EQ(winsys::create_service(service("Base", winsys::SERVICE_RUNNING)), winsys::ERROR_SUCCESS);
  // The dependency is spelled unlike the service it names, so the refusal to stop Base below also
  // shows that dependencies match without regard to case.
  ASSERT_EQ(winsys::create_service(service("Top", winsys::SERVICE_RUNNING, {"BASE"})), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::create_service(disabled), winsys::ERROR_SUCCESS);
  winsys::service_status status;
  struct request_case {
    const char* what;
    std::uint32_t code;
    std::uint32_t expected;
  };
  // The calls run while this array is being built, and a braced list is evaluated in order, so the
  // rows are steps of one sequence. Base can be stopped only after the row that stops Top, and
  // "start again" needs it stopped; moving a row changes the codes of later ones.
  const request_case cases[] = {
      {"same name but for case", winsys::create_service(service("base", winsys::SERVICE_STOPPED)),
       winsys::ERROR_SERVICE_EXISTS},
      {"bad name", winsys::create_service(service("a/b", winsys::SERVICE_STOPPED)), winsys::ERROR_INVALID_NAME},
      {"start running", winsys::start_service("Base"), winsys::ERROR_SERVICE_ALREADY_RUNNING},
      {"start disabled", winsys::start_service("off"), winsys::ERROR_SERVICE_DISABLED},
      {"start missing", winsys::start_service("Nope"), winsys::ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop with a running dependent", winsys::stop_service("Base", status),
       winsys::ERROR_DEPENDENT_SERVICES_RUNNING},
      {"stop the dependent", winsys::stop_service("Top", status), winsys::ERROR_SUCCESS},
      {"then the base", winsys::stop_service("Base", status), winsys::ERROR_SUCCESS},
      {"stop stopped", winsys::stop_service("Base", status), winsys::ERROR_SERVICE_NOT_ACTIVE},
      {"start again", winsys::start_service("Base"), winsys::ERROR_SUCCESS},
      {"delete", winsys::delete_service("Off"), winsys::ERROR_SUCCESS},
      {"deleted", winsys::open_service("Off"), winsys::ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const request_case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
  // Starts and stops are logged even when refused, with the name as the caller spelled it ("off",
  // not "Off"). Creating, opening and deleting leave no entry, so the twelve rows give eight
  // requests.
  EXPECT_EQ(winsys::service_requests(),
            (std::vector<std::string>{"start Base", "start off", "start Nope", "stop Base", "stop Top",
                                      "stop Base", "stop Base", "start Base"}));
}

TEST(ServiceManager, ScriptsMoveOneStatusPerQueryAndFailuresAreCounted) {
  winsys_test::scoped_machine_root root;
  winsys::service_description audio = service("Audio", winsys::SERVICE_STOPPED);
  // Once the service is started, each successful query returns the next entry of the script.
  audio.start_script = {{winsys::SERVICE_START_PENDING, 1, 3000},
                        {winsys::SERVICE_START_PENDING, 2, 3000, 1067},  // carries its exit code
                        {winsys::SERVICE_RUNNING, 0, 0}};
  // The first query fails and uses up this count; it comes before the start, so no script entry is
  // lost to it.
  audio.failing_queries = 1;
  ASSERT_EQ(winsys::create_service(audio), winsys::ERROR_SUCCESS);
  winsys::service_status status;
  EXPECT_EQ(winsys::query_service_status("Audio", status), winsys::ERROR_INVALID_HANDLE);
  ASSERT_EQ(winsys::start_service("Audio"), winsys::ERROR_SUCCESS);
  std::vector<winsys::service_status> seen;
  // One query more than the script has entries: the fourth must repeat the final running status.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(winsys::query_service_status("Audio", status), winsys::ERROR_SUCCESS);
    seen.push_back(status);
  }
  EXPECT_EQ(seen, (std::vector<winsys::service_status>{audio.start_script[0], audio.start_script[1],
                                                       audio.start_script[2], audio.start_script[2]}));
  // A database a person broke is reported, never written over.
  winsys_test::write_file(winsys::service_database_file(), "{\"services\": [{}]}");
  // The file is valid JSON but its entry has no name. A query and a start, which would normally
  // change the stored state, must both refuse it and leave its bytes as they were.
  EXPECT_EQ(winsys::query_service_status("Audio", status), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys::start_service("Audio"), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys_test::read_file(winsys::service_database_file()), "{\"services\": [{}]}");
}

}  // namespace

namespace {

TEST(ServiceManager, KeepsConfigurationFailureActionsAndAccess) {
  winsys_test::scoped_machine_root root;
  winsys::service_description driver = service("VexoAudio", winsys::SERVICE_STOPPED);
  driver.display_name = "Vexo audio";
  driver.image_path = "C:\\Program Files\\Vexo\\vexo.sys";
  driver.service_type = winsys::SERVICE_KERNEL_DRIVER;
  driver.start_type = winsys::SERVICE_AUTO_START;
  ASSERT_EQ(winsys::create_service(driver), winsys::ERROR_SUCCESS);
  // The lower-case name must reach the same service; the later read uses upper case for the same
  // reason.
  ASSERT_EQ(winsys::set_service_failure_actions("vexoaudio", winsys::INFINITE_PERIOD,
                                                {{winsys::SC_ACTION_RESTART, 5000}}),
            winsys::ERROR_SUCCESS);
  // 0x14 is 0x10 and 0x4 together, so the later replacement by the start right alone can be told
  // from a merge.
  ASSERT_EQ(winsys::set_service_access("VexoAudio", {"S-1-1-0", 0x14}), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::set_service_access("VexoAudio", {"S-1-5-32-545", 0x4}), winsys::ERROR_SUCCESS);
  // Setting a SID again replaces its rights.
  ASSERT_EQ(winsys::set_service_access("VexoAudio", {"S-1-1-0", winsys::SERVICE_START_ACCESS}), winsys::ERROR_SUCCESS);
  EXPECT_EQ(winsys::set_service_access("Nope", {"S-1-1-0", 1}), winsys::ERROR_SERVICE_DOES_NOT_EXIST);

  winsys::service_description read;
  ASSERT_EQ(winsys::get_service("VEXOAUDIO", read), winsys::ERROR_SUCCESS);
  EXPECT_EQ(read.display_name, "Vexo audio");
  EXPECT_EQ(read.image_path, driver.image_path);
  EXPECT_EQ(read.service_type, winsys::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(read.start_type, winsys::SERVICE_AUTO_START);
  // Not set above, so this is the default after a round trip through the database.
  EXPECT_EQ(read.error_control, winsys::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(read.failure_reset_period, winsys::INFINITE_PERIOD);
  EXPECT_EQ(read.failure_actions, (std::vector<winsys::service_failure_action>{{winsys::SC_ACTION_RESTART, 5000}}));
  // The replaced SID now comes last, with 0x10 instead of 0x14: its old entry was removed and the
  // new one appended, not changed in place.
  EXPECT_EQ(read.access, (std::vector<winsys::service_access_entry>{{"S-1-5-32-545", 0x4}, {"S-1-1-0", 0x10}}));

  // A database written before these settings existed reads with their defaults.
  winsys_test::write_file(winsys::service_database_file(),
                          R"({"services": [{"name": "Old", "status": {"state": 4}}]})");
  // `read` still holds the driver's settings from the previous call, so the checks below also show
  // that get_service resets fields the file does not mention.
  ASSERT_EQ(winsys::get_service("Old", read), winsys::ERROR_SUCCESS);
  EXPECT_EQ(read.service_type, winsys::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_TRUE(read.failure_actions.empty());
  EXPECT_TRUE(read.image_path.empty());
}

}  // namespace
