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
  EXPECT_TRUE(test.recorder().states().empty());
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

}  // namespace
}  // namespace vexo::pipeline::test
