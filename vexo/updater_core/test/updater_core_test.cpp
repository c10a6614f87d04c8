/*
 * Runs the updater service's start-up and shutdown inside the test process and checks the
 * singletons they create, the lines they log and the files the start-up sweeps away. The fixture
 * gives each case a private root and temporary folder, then tears the service down, because the
 * router, API server, settings and background queue are process-wide and would otherwise leak into
 * the next case. Cases pass their own endpoint factories to startup to observe order, make it fail
 * or hold it halfway. Two cases run startup on a second thread, one against a held file lock and
 * one against a concurrent shutdown.
 */
#include "vexo/updater_core/updater_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "EnvironmentGuard.h"
#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "scoped_machine_root.h"
#include "vexo/api/server.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/pipeline/downloads_folder.h"
#include "vexo/pipeline/environment.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/future_result.h"
#include "vexo/router/router.h"
#include "vexo/settings/settings.h"
#include "vexo/util/dp_queue.h"
#include "winsys/file_lock.h"

namespace {

using ostrel::util::test::GlobalSink;
using vexo::updater_core::endpoint_factory;

// The "updater_core" entries logged since the sink was made, in order.
std::vector<std::string> unit_log(GlobalSink& sink) {
  std::vector<std::string> lines;
  for (const auto& record : sink.Written()) {
    // Messages keep their trailing newline, which is why the expected lines below end in one.
    if (record.subsystem == "updater_core") lines.push_back(record.message);
  }
  return lines;
}

// The endpoint (by name) of every route the router lists.
std::set<std::string> routed_endpoints() {
  // Blocks until the router answers, so the service must be started. Several routes of one
  // endpoint collapse into one name in the set.
  const auto reply = vexo::router::router::get_future("/routes")->get();
  vexo::protocol::Routes routes;
  EXPECT_TRUE(reply->unpack(routes));
  std::set<std::string> names;
  for (const auto& route : routes.route()) names.insert(route.endpoint());
  return names;
}

// An endpoint without routes, for cases where only the making and registering of endpoints
// matters.
class quiet_endpoint : public vexo::router::endpoint_base {
 public:
  explicit quiet_endpoint(const std::string& name) : endpoint_base(name, nullptr) {}
  void register_routes() override {}
};

const std::vector<std::string> startup_lines{"starting up...\n", "starting up router...\n"};
// The order is part of the contract: new connections stop before the router, the router before the
// background threads, and the singletons go last.
const std::vector<std::string> shutdown_lines{
    "shutting down...\n",        "stopping API server acceptance of new connections...\n",
    "shutting down router...\n", "stopping all background threads...\n",
    "delete all singletons...\n", "shut down completed... exiting.\n"};

// Takes its first list by value, so the shared constants stay unchanged when calls are nested.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Members are built before the constructor body runs, so the guard on TMPDIR already exists when
// setenv changes the variable.
class UpdaterCoreTest : public ::testing::Test {
 protected:
  // The start-up sweeps the temporary folder: a private one for each case.
  UpdaterCoreTest() {
    boost::filesystem::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  // Both calls are needed: shutdown takes down a started service, while shutdown_remains clears
  // what a failed start-up left, which shutdown alone does not touch.
  void TearDown() override {
    vexo::updater_core::shutdown();
    vexo::updater_core::shutdown_remains();
  }
  // Must stay declared before temp, which is derived from it; members are initialised in
  // declaration order.
  winsys_test::scoped_machine_root root;
  ostrel::util::test::EnvironmentGuard tmpdir{"TMPDIR"};
  const boost::filesystem::path temp = root / "tmp";
};

TEST_F(UpdaterCoreTest, StartsTheServiceAndTakesItDownAgain) {
  GlobalSink sink("updater_core");
  // Nothing runs yet, so this logs one "not started" line and changes nothing.
  vexo::updater_core::shutdown();
  vexo::updater_core::startup();
  // A repeated start-up is harmless: it logs "already started" and leaves the running service up.
  vexo::updater_core::startup();
  ASSERT_TRUE(vexo::updater_core::is_started());

  ASSERT_NE(vexo::api::server::current(), nullptr);
  // The port is read only once the server listens; the range checked next allows ten ports, 9100
  // to 9109.
  ASSERT_TRUE(vexo::api::server::current()->wait_until_listening());
  EXPECT_GE(vexo::api::server::current()->port(), 9100);
  EXPECT_LE(vexo::api::server::current()->port(), 9109);
  EXPECT_EQ(vexo::router::router::current()->name(), "updater");
  const std::set<std::string> endpoints = routed_endpoints();
  EXPECT_TRUE(endpoints.count("api")) << ::testing::PrintToString(endpoints);
  EXPECT_TRUE(endpoints.count("crash_reporting_updater")) << ::testing::PrintToString(endpoints);
  EXPECT_TRUE(endpoints.count("updates")) << ::testing::PrintToString(endpoints);
  EXPECT_TRUE(endpoints.count("driver_registry")) << ::testing::PrintToString(endpoints);
  EXPECT_NE(vexo::util::dp_queue::get_background(), nullptr);
  EXPECT_NE(vexo::installer::installer::current(), nullptr);

  vexo::updater_core::shutdown();
  vexo::updater_core::shutdown();
  EXPECT_EQ(vexo::installer::installer::current(), nullptr);
  EXPECT_EQ(vexo::settings::current(), nullptr);
  EXPECT_FALSE(vexo::updater_core::is_started());
  EXPECT_EQ(vexo::router::router::current(), nullptr);
  EXPECT_EQ(vexo::api::server::current(), nullptr);
  EXPECT_EQ(vexo::util::dp_queue::get_background(), nullptr);
  // The whole log is compared, so an extra or reordered line fails: 1 line for the early shutdown,
  // 2 for the start-up, 1 for the repeated one, 6 for the shutdown and 1 for the second shutdown,
  // 11 in all.
  EXPECT_EQ(unit_log(sink),
            joined(joined(joined(joined({"not started...\n"}, startup_lines), {"already started...\n"}),
                          shutdown_lines),
                   {"not started...\n"}));
}

// The deployment's update host and depot keys come from the settings file while the service runs.
TEST_F(UpdaterCoreTest, ReadsTheDeploymentSettingsWhileStarted) {
  const boost::filesystem::path file = vexo::configuration::paths::settings_file();
  // The file has to be in place before startup, and its folder may not exist yet in the fresh
  // root.
  boost::filesystem::create_directories(file.parent_path());
  ostrel::util::test::WriteBytes(file.string(), R"({"settings_transferred": true, "pipelineHost": "http://127.0.0.1:1",
                                              "depotPublicKey1": "key one", "depotPublicKey2": "key two"})");
  vexo::updater_core::startup();
  ASSERT_TRUE(vexo::updater_core::is_started());
  EXPECT_EQ(vexo::pipeline::environment::default_pipeline_host(), "http://127.0.0.1:1");
  EXPECT_EQ(vexo::pipeline::environment::depot_public_key_1(), "key one");
  EXPECT_EQ(vexo::pipeline::environment::depot_public_key_2(), "key two");
  vexo::updater_core::shutdown();
  EXPECT_EQ(vexo::settings::current(), nullptr);
  EXPECT_EQ(vexo::pipeline::environment::depot_public_key_1(), "");
}

TEST_F(UpdaterCoreTest, EndpointsAreMadeAndRegisteredInTheirOrder) {
  std::vector<std::string> made;
  std::vector<endpoint_factory> factories;
  for (const std::string name : {"first", "second", "third", "fourth"}) {
    // The name is copied because the loop variable ends with each pass; made is shared by
    // reference and outlives the startup call that runs the factories.
    factories.push_back([name, &made] {
      made.push_back(name);
      return std::make_shared<quiet_endpoint>(name);
    });
  }
  vexo::updater_core::startup(factories);
  EXPECT_EQ(made, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(vexo::router::router::current()->state_name(), "active");
}

TEST_F(UpdaterCoreTest, FailingFactoryEndsTheStartUpBeforeTheRouterStarts) {
  GlobalSink sink("updater_core");
  bool later_made = false;
  // The second lambda spells out its return type because a body that only throws would be deduced
  // as void and not fit the factory type.
  const std::vector<endpoint_factory> factories{
      [] { return std::make_shared<quiet_endpoint>("fine"); },
      []() -> std::shared_ptr<vexo::router::endpoint_base> { throw std::runtime_error("factory failed"); },
      [&later_made] {
        later_made = true;
        return std::make_shared<quiet_endpoint>("later");
      }};
  // The exception reaches the caller of startup, and the third factory is never run.
  EXPECT_THROW(vexo::updater_core::startup(factories), std::runtime_error);
  EXPECT_FALSE(later_made);
  EXPECT_FALSE(vexo::updater_core::is_started());
  ASSERT_NE(vexo::router::router::current(), nullptr);
  // The router was created before the factories ran but not started, so it is still idle rather
  // than active.
  EXPECT_EQ(vexo::router::router::current()->state_name(), "idle");

  // The service does not count as started, so this only logs "not started" and leaves the router
  // for shutdown_remains.
  vexo::updater_core::shutdown();
  EXPECT_NE(vexo::router::router::current(), nullptr);
  vexo::updater_core::shutdown_remains();
  EXPECT_EQ(vexo::router::router::current(), nullptr);
  EXPECT_EQ(vexo::api::server::current(), nullptr);
  // "starting up router" is absent: that line comes after the factories, and the second of them
  // threw.
  EXPECT_EQ(unit_log(sink), joined({"starting up...\n"}, {"not started...\n"}));

  // A start-up after the failed one works.
  vexo::updater_core::startup({[] { return std::make_shared<quiet_endpoint>("fine"); }});
  EXPECT_TRUE(vexo::updater_core::is_started());
}

// Each kind of leftover of a killed run, beside look-alikes that are not the service's own.
TEST_F(UpdaterCoreTest, StartUpRemovesExactlyWhatAKilledRunLeftBehind) {
  namespace fs = boost::filesystem;
  const fs::path storage = vexo::configuration::paths::updater_storage_directory();
  const fs::path downloads = vexo::pipeline::downloads_folder();
  ASSERT_FALSE(downloads.empty());
  const std::string mac(64, 'a');
  // Sets the mode explicitly, since the sweep looks at it and the umask would otherwise decide it.
  const auto plant = [](const fs::path& path, int mode) {
    fs::create_directories(path.parent_path());
    ostrel::util::test::WriteBytes(path.string(), "left");
    fs::permissions(path, static_cast<fs::perms>(mode));
  };
  const auto folder = [](const fs::path& path) {
    fs::create_directories(path / "inside");
    ostrel::util::test::WriteBytes((path / "inside/file").string(), "unpacked");
  };
  // Lies outside the swept folders and serves as the target of the links made below.
  const fs::path outside = root / "outside";
  folder(outside);
  plant(outside / "target", 0600);

  // The names that must go: four groups of four lower-case hex digits, bare or with one of two
  // suffixes, and dot-files of known names ending in ".tmp-" and six letters or digits.
  const std::vector<fs::path> leftovers{
      downloads / "0a1b-2c3d-4e5f-6789",
      downloads / "0a1b-2c3d-4e5f-6789.decrypted",
      downloads / "9f8e-7d6c-5b4a-3210.decompressed",
      storage / ".next.json.tmp-AbC123",
      storage / ".current.json.tmp-xyz789",
      storage / ".pipeline.json.tmp-QWERTY",
      storage / ".periodic_check.json.tmp-000000",
      storage / ".installation.json.tmp-a1B2c3",
      storage / "cache" / ("." + mac + ".tmp-Zz9Zz9"),
  };
  for (const fs::path& path : leftovers) plant(path, 0600);
  // An unpacking folder is a dot, the application's name and two groups of four hex digits, below
  // a numbered depot.
  const fs::path staging = storage / "depots/200/.app-1a2b-3c4d";
  folder(staging);

  // Each name misses a leftover's form by one trait: "678" is a digit short, "67890" one too long,
  // "ABC12-" has six characters but one is a hyphen, and mac.substr(1) has 63 digits instead of
  // 64. The entry ending in "3c4e" has a staging folder's name but is a plain file.
  std::vector<fs::path> kept{
      downloads / "0a1b-2c3d-4e5f-678",      downloads / "0A1B-2C3D-4E5F-6789",
      downloads / "0a1b-2c3d-4e5f-6789.txt", downloads / "0a1b-2c3d-4e5f-67890",
      downloads / "notes.txt",               storage / "next.json",
      storage / ".next.json.tmp-ABC12",      storage / ".next.json.tmp-ABC1234",
      storage / ".next.json.tmp-ABC12-",     storage / ".other.json.tmp-ABC123",
      storage / "next.json.tmp-ABC123",      storage / "installation.json",
      storage / "cache" / mac,               storage / "cache" / ("." + mac.substr(1) + ".tmp-ABC123"),
      storage / "depots/200/app/file",       storage / "depots/200/.app-1a2b-3c4e",
      storage / "settings.json",
      // Another program's files in the shared temporary folder, named and made as downloads are.
      temp / "0a1b-2c3d-4e5f-6789",          temp / "0a1b-2c3d-4e5f-6789.decrypted",
  };
  // Planted with the mode of real leftovers, so the mode cannot be what saves them.
  for (const fs::path& path : kept) plant(path, 0600);
  // A download's name, but not made as downloads are: readable by others.
  plant(downloads / "1111-2222-3333-4444", 0644);
  kept.push_back(downloads / "1111-2222-3333-4444");
  // Folders named like leftovers, or not where leftovers are.
  const std::vector<fs::path> kept_folders{downloads / "5555-6666-7777-8888", storage / "depots/200/.app-1A2B-3C4D",
                                           storage / "depots/200/.a-b-1a2b-3c4d", storage / "depots/x200/.app-1a2b-3c4d",
                                           storage / "depots/200/app-1a2b-3c4d"};
  // The first has a download's name but is a folder; the others differ from a staging folder by
  // upper-case digits, a hyphen in the application's name, a depot that is not a number, or a
  // missing leading dot.
  for (const fs::path& path : kept_folders) folder(path);
  // Links named like leftovers: neither they nor what they point at go.
  const std::vector<fs::path> links{downloads / "aaaa-bbbb-cccc-dddd", storage / ".current.json.tmp-LINK01",
                                    storage / "depots/200/.app-9a9a-9a9a"};
  // The target has mode 0600, so a sweep that followed the link would see a file with a leftover's
  // mode.
  fs::create_symlink(outside / "target", links[0]);
  fs::create_symlink(outside / "target", links[1]);
  fs::create_directory_symlink(outside, links[2]);

  vexo::updater_core::startup({});
  ASSERT_TRUE(vexo::updater_core::is_started());
  // symlink_status does not follow links, so a dangling link would still count as present.
  for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_FALSE(fs::exists(staging));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
  for (const fs::path& path : kept_folders) EXPECT_TRUE(fs::exists(path / "inside/file")) << path;
  for (const fs::path& path : links) EXPECT_TRUE(fs::is_symlink(path)) << path;
  // A recursive removal that went through the directory link would have emptied this folder.
  EXPECT_TRUE(fs::exists(outside / "target"));
  EXPECT_TRUE(fs::exists(outside / "inside/file"));
}

// An install holds the record's lock while it promotes a build and writes its files: the
// sweep waits for it, so nothing of the install is taken for a leftover, and says that it waits.
TEST_F(UpdaterCoreTest, StartUpSweepsOnlyOnceTheInstallationRecordIsFree) {
  GlobalSink installer_log("installer");
  const std::string waiting = "Waiting for the installation file '" +
                              vexo::configuration::paths::installation_file().string() +
                              "', which an install or an uninstall holds...\n";
  namespace fs = boost::filesystem;
  const fs::path record = vexo::configuration::paths::installation_file();
  const fs::path download = vexo::pipeline::downloads_folder() / "0a1b-2c3d-4e5f-6789";
  fs::create_directories(download.parent_path());
  fs::create_directories(record.parent_path());
  ostrel::util::test::WriteBytes(download.string(), "left");
  // Mode 0600, as downloads are made; with another mode the sweep would keep the file and the last
  // check would fail.
  fs::permissions(download, fs::owner_read | fs::owner_write);
  std::thread starting;
  {
    // Takes the lock file beside the record, as an install does. The enclosing block releases it
    // before the join below; joining inside the block would hang, since the start-up waits for
    // this lock.
    const winsys::exclusive_file_lock install(record.string() + ".lock", 0600);
    starting = std::thread([] { vexo::updater_core::startup({}); });
    // Seeing the message proves the start-up has reached the lock. A fatal assertion here would
    // leave the scope with the thread unjoined, which ends the process.
    EXPECT_TRUE(installer_log.sink->WaitForMessage(waiting));
    // Gives a sweep that ignored the lock time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(download)) << "nothing swept while an install holds the record";
  }
  starting.join();
  EXPECT_TRUE(vexo::updater_core::is_started());
  EXPECT_FALSE(fs::exists(download));
  // Said once, as the wait began.
  const auto written = installer_log.Written();
  // Other installer lines may appear; only this one is counted, so a wait that logged repeatedly
  // would fail.
  EXPECT_EQ(std::count_if(written.begin(), written.end(), [&](const auto& r) { return r.message == waiting; }), 1);
}

TEST_F(UpdaterCoreTest, ShutdownWaitsForAStartUpInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::vector<endpoint_factory> factories{[&] {
    // Tells the test that startup is inside a factory, then holds it there until released.
    entered.set_value();
    released.wait();
    return std::make_shared<quiet_endpoint>("slow");
  }};
  std::thread starter([&] { vexo::updater_core::startup(factories); });
  // Without this wait the shutdown could run first, find nothing started and return at once.
  entered.get_future().wait();
  std::atomic<bool> shut_down{false};
  std::thread stopper([&] {
    vexo::updater_core::shutdown();
    shut_down = true;
  });
  // Leaves the stopper time to return too early; the flag must still be false while the factory is
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(shut_down);
  // Has to come before both joins, as the start-up waits for it and the shutdown waits for the
  // start-up.
  release.set_value();
  starter.join();
  stopper.join();
  // The shutdown found the unit started and took it down.
  EXPECT_FALSE(vexo::updater_core::is_started());
  EXPECT_EQ(vexo::router::router::current(), nullptr);
}

}  // namespace
