#include "vexo/updater_core/updater_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "scoped_machine_root.h"
#include "vexo/api/server.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/pipeline/environment.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/endpoint_base.h"
#include "vexo/router/future_result.h"
#include "vexo/router/router.h"
#include "vexo/settings/settings.h"
#include "vexo/util/dp_queue.h"

namespace {

using ostrel::util::test::GlobalSink;
using vexo::updater_core::endpoint_factory;

// The "updater_core" entries logged since the sink was made, in order.
std::vector<std::string> unit_log(GlobalSink& sink) {
  std::vector<std::string> lines;
  for (const auto& record : sink.Written()) {
    if (record.subsystem == "updater_core") lines.push_back(record.message);
  }
  return lines;
}

// The endpoint (by name) of every route the router lists.
std::set<std::string> routed_endpoints() {
  const auto reply = vexo::router::router::get_future("/routes")->get();
  vexo::protocol::Routes routes;
  EXPECT_TRUE(reply->unpack(routes));
  std::set<std::string> names;
  for (const auto& route : routes.route()) names.insert(route.endpoint());
  return names;
}

class quiet_endpoint : public vexo::router::endpoint_base {
 public:
  explicit quiet_endpoint(const std::string& name) : endpoint_base(name, nullptr) {}
  void register_routes() override {}
};

const std::vector<std::string> startup_lines{"starting up...\n", "starting up router...\n"};
const std::vector<std::string> shutdown_lines{
    "shutting down...\n",        "stopping API server acceptance of new connections...\n",
    "shutting down router...\n", "stopping all background threads...\n",
    "delete all singletons...\n", "shut down completed... exiting.\n"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UpdaterCoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vexo::updater_core::shutdown();
    vexo::updater_core::shutdown_remains();
  }
  winsys_test::scoped_machine_root root;
};

TEST_F(UpdaterCoreTest, StartsTheServiceAndTakesItDownAgain) {
  GlobalSink sink("updater_core");
  vexo::updater_core::shutdown();
  vexo::updater_core::startup();
  vexo::updater_core::startup();
  ASSERT_TRUE(vexo::updater_core::is_started());

  ASSERT_NE(vexo::api::server::current(), nullptr);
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
  EXPECT_EQ(unit_log(sink),
            joined(joined(joined(joined({"not started...\n"}, startup_lines), {"already started...\n"}),
                          shutdown_lines),
                   {"not started...\n"}));
}

// The deployment's update host and depot keys come from the settings file while the service runs.
TEST_F(UpdaterCoreTest, ReadsTheDeploymentSettingsWhileStarted) {
  const boost::filesystem::path file = vexo::configuration::paths::settings_file();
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
  const std::vector<endpoint_factory> factories{
      [] { return std::make_shared<quiet_endpoint>("fine"); },
      []() -> std::shared_ptr<vexo::router::endpoint_base> { throw std::runtime_error("factory failed"); },
      [&later_made] {
        later_made = true;
        return std::make_shared<quiet_endpoint>("later");
      }};
  EXPECT_THROW(vexo::updater_core::startup(factories), std::runtime_error);
  EXPECT_FALSE(later_made);
  EXPECT_FALSE(vexo::updater_core::is_started());
  ASSERT_NE(vexo::router::router::current(), nullptr);
  EXPECT_EQ(vexo::router::router::current()->state_name(), "idle");

  vexo::updater_core::shutdown();
  EXPECT_NE(vexo::router::router::current(), nullptr);
  vexo::updater_core::shutdown_remains();
  EXPECT_EQ(vexo::router::router::current(), nullptr);
  EXPECT_EQ(vexo::api::server::current(), nullptr);
  EXPECT_EQ(unit_log(sink), joined({"starting up...\n"}, {"not started...\n"}));

  // A start-up after the failed one works.
  vexo::updater_core::startup({[] { return std::make_shared<quiet_endpoint>("fine"); }});
  EXPECT_TRUE(vexo::updater_core::is_started());
}

TEST_F(UpdaterCoreTest, ShutdownWaitsForAStartUpInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::vector<endpoint_factory> factories{[&] {
    entered.set_value();
    released.wait();
    return std::make_shared<quiet_endpoint>("slow");
  }};
  std::thread starter([&] { vexo::updater_core::startup(factories); });
  entered.get_future().wait();
  std::atomic<bool> shut_down{false};
  std::thread stopper([&] {
    vexo::updater_core::shutdown();
    shut_down = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(shut_down);
  release.set_value();
  starter.join();
  stopper.join();
  // The shutdown found the unit started and took it down.
  EXPECT_FALSE(vexo::updater_core::is_started());
  EXPECT_EQ(vexo::router::router::current(), nullptr);
}

}  // namespace
