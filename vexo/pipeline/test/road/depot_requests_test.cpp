// Which depots are fetched and when: dependencies requested and arriving in order, a single
// depot of the installed build asked for on its own, and a stop in the middle of a download.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "road_fixture.h"

namespace vexo::pipeline::test {
namespace {

nlohmann::json small_depot(const std::string& name, bool required, const std::vector<std::string>& depends_on) {
  return {{"name", name},
          {"required", required},
          {"depends_on", depends_on},
          {"forms", {"xz"}},
          {"files", {{name + ".txt", name}}}};
}

nlohmann::json plan_of(const nlohmann::json& depots) {
  return {{"channel", "public"},
          {"offer", 200},
          {"builds", {{{"build_id", 200}, {"version", "2.0.0"}, {"branch", "main"}, {"depots", depots}}}}};
}

TEST(DepotRequests, DependenciesAreFetchedAndArriveAfterWhatTheyDependOn) {
  road test;
  test.channel().generate(plan_of({small_depot("a", true, {"b"}), small_depot("b", false, {"c"}),
                                   small_depot("c", false, {}), small_depot("d", false, {})}));
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_READY);
  // Whatever order the downloads end in, no depot is PRESENT before what it depends on.
  EXPECT_EQ(test.recorder().arrivals(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(test.facade().get_depot("200", "d").state(), Depot::ABSENT);
  EXPECT_TRUE(test.recorder().depot_states("d").empty());
  const auto asked = test.channel().requested();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "d.xz"), 0);
}

TEST(DepotRequests, ADepotOfTheInstalledBuildIsFetchedOnRequestWithTheFirstKey) {
  road test;
  test.channel().generate(plan_of({small_depot("app", true, {}), small_depot("extra", false, {})}));
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY}));
  test.facade().promote_build();
  // Depots of the installed build verify with the first key only.
  settings::current()->set_string("depotPublicKey2", "not a key");
  test.recorder().clear();

  const depot_info asked = test.facade().download_depot("extra");
  EXPECT_EQ(asked.state(), Depot::DOWNLOADING);
  // Asked again while on its way: no second download.
  EXPECT_NE(test.facade().download_depot("extra").state(), Depot::ABSENT);
  ASSERT_TRUE(test.wait_until([&] { return test.facade().get_depot("200", "extra").state() == Depot::PRESENT; }));
  const depot_info present = test.facade().download_depot("extra");
  EXPECT_EQ(present.state(), Depot::PRESENT);
  EXPECT_EQ(present.local_folder(), (test.storage_root() / "depots/200/extra").string());
  EXPECT_EQ(std::vector<std::string>(present.files().begin(), present.files().end()),
            std::vector<std::string>{"extra.txt"});
  const auto requested = test.channel().requested();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "extra.xz"), 1);
  // Fetching a depot of the installed build is no update: the status stays.
  EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_READY);
  for (Status::State seen : test.recorder().states()) EXPECT_EQ(seen, Status::UPDATE_READY);
}

TEST(DepotRequests, AStopInTheMiddleOfADownloadPutsTheDepotBackAndDropsTheCancelledJob) {
  road test;
  // About four seconds at the host's 10 kB a second.
  nlohmann::json depot = small_depot("app", true, {});
  depot["files"] = {{"data.bin", {{"size", 40000}, {"seed", 1}}}};
  test.channel().generate(plan_of(nlohmann::json::array({depot})), "/slow");
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_until([&] {
    const auto seen = test.recorder().depot_states("app");
    return !seen.empty() && seen.back() == Depot::DOWNLOADING;
  }));
  test.facade().stop();
  EXPECT_EQ(test.facade().get_status().state(), Status::NO_UPDATES);
  EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::REQUESTED);
  // The cancelled transfer's end reports nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(test.facade().get_status().state(), Status::NO_UPDATES);
  const auto states = test.recorder().states();
  EXPECT_EQ(std::count(states.begin(), states.end(), Status::UPDATER_ERROR), 0);

  test.facade().start();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_READY);
  EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::PRESENT);
}

TEST(DepotRequests, ALateResultForAReplacedNextChangesNothing) {
  road test;
  // Builds 200 and 300 share the app depot; every depot file answers 503 at first, so a
  // signature download waits 5 s before its retry.
  nlohmann::json app = small_depot("app", true, {});
  nlohmann::json plan = plan_of(nlohmann::json::array({app}));
  nlohmann::json newer = plan["builds"][0];
  newer["build_id"] = 300;
  newer["version"] = "3.0.0";
  plan["builds"].push_back(newer);
  test.channel().generate(plan, "/flaky/1");
  const std::string mac = test.channel().mac("200", "app");
  ASSERT_EQ(test.channel().mac("300", "app"), mac);
  // The shared depot is cached, as after an earlier build.
  const fs::path entry = test.storage_root() / "cache" / mac;
  fs::create_directories(entry.parent_path());
  fs::copy_file(test.channel().files() / "capsules/200/app", entry);

  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_until([&] {
    const auto seen = test.recorder().depot_states("app");
    return !seen.empty() && seen.back() == Depot::VERIFYING;
  }));
  // Build 300 is offered while build 200's signature download waits for its retry.
  ASSERT_TRUE(test.facade().compare_and_set_state(Status::UPDATE_UNPACKING, Status::UPDATE_AVAILABLE));
  test.channel().offer("300");
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));

  EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_READY);
  EXPECT_EQ(test.facade().get_status().error_code(), 0);
  EXPECT_EQ(test.facade().get_depot("300", "app").state(), Depot::PRESENT);
  EXPECT_TRUE(fs::exists(entry)) << "the cache entry the new build shares was removed";
  // The replaced build's download was cancelled in its wait: never asked for again.
  const auto requests = test.channel().requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const nlohmann::json& request) {
                            return request.at("path").get<std::string>() == "/flaky/1/depots/200/app.sig";
                          }),
            1);
  EXPECT_FALSE(fs::exists(test.storage_root() / "depots/200/app"));
}

}  // namespace
}  // namespace vexo::pipeline::test
