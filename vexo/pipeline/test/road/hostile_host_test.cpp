// The road against a hostile update host: files without end or longer than declared, a host that
// stalls, trickles or always fails. Each ends within seconds (the bounds made small through the
// service's settings) in UPDATER_ERROR with a download status the hub sees and nothing kept on
// disk, and once the host behaves again the next check starts the road over and ends ready.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "road_fixture.h"
#include "vexo/downloader/download_status.h"

namespace vexo::pipeline::test {
namespace {

namespace ds = downloader::download_status;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::WriteBytes;

TEST(HostileHost, EachRefusalEndsInAnErrorTheHubSeesWithNothingKept) {
  struct hostile_case {
    const char* name;
    std::vector<std::string> files;  // of the channel's folder, given the answer below
    std::string answer;              // an update host stand-in's word, "+" for 64 KiB more, or
                                     // "declare <n>": the details declare n bytes for "app"
    nlohmann::json fields;           // of the depot "app"
    std::string depot_route;
    int code;
    std::string message;  // the start of the status's text
  };
  const std::string depots = "depots/200/";
  const std::string channel = "pipeline/v1/update/kelda7/win/public/";
  const hostile_case cases[] = {
      {"a depot without end in every form", {depots + "app.xz", depots + "app"}, "@endless", {}, "/files",
       ds::too_large, "Received more data than the file can have"},
      {"a plain depot longer than declared", {depots + "app"}, "+", {{"forms", {"plain"}}}, "/files", ds::too_large,
       "Received more data than the file can have"},
      {"update.json without end", {channel + "update.json"}, "@endless", {}, "/files", ds::too_large,
       "Failed to download update summary!"},
      {"details.json without end", {channel + "details.json"}, "@endless", {}, "/files", ds::too_large,
       "Failed to download update details!"},
      {"a signature file without end", {depots + "app.sig"}, "@endless", {}, "/files", ds::too_large,
       "Failed to download the signature file - 'app': Received more data than the file can have"},
      {"a depot host that stalls", {depots + "app.xz"}, "@stall", {}, "/files", ds::too_slow,
       "The download was slower than the slowest rate allowed"},
      {"a depot at 25 bytes a second", {depots + "app.xz"}, "@trickle 25", {}, "/files", ds::too_slow,
       "The download was slower than the slowest rate allowed"},
      {"a depot host that always fails", {}, "", {}, "/status/500", ds::retries_exhausted, "Failed to download data"},
      {"a depot declared larger than the disk", {channel + "details.json"}, "declare 1125899906842624", {}, "/files",
       ds::write_failed, "Failed to write data to disk"},
  };
  for (const hostile_case& each : cases) {
    SCOPED_TRACE(each.name);
    road test;
    // The whole run of the xz depot (about 106 KB at most) may take 2 s, a description 43 s.
    settings::current()->set_int("downloadFloorRate", 100000);
    settings::current()->set_int("downloadTimeAllowance", 1);
    settings::current()->set_int("depotDownloadRetries", 0);
    test.channel().generate(app_plan(each.fields.is_null() ? nlohmann::json::object() : each.fields),
                            each.depot_route);
    std::map<fs::path, std::optional<std::string>> saved;
    for (const std::string& name : each.files) {
      const fs::path file = test.channel().files() / name;
      saved[file] = fs::exists(file) ? std::optional<std::string>(ReadBytes(file.string())) : std::nullopt;
      if (each.answer.rfind("declare ", 0) == 0) {
        nlohmann::json details = nlohmann::json::parse(saved[file].value());
        details["depots"][0]["size"] = std::stoull(each.answer.substr(8));
        WriteBytes(file.string(), details.dump());
      } else {
        WriteBytes(file.string(), each.answer == "+" ? saved[file].value() + std::string(65536, 'x') : each.answer);
      }
    }
    test.open();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    const status failed = test.facade().get_status();
    EXPECT_EQ(failed.state(), Status::UPDATER_ERROR);
    EXPECT_EQ(failed.error_code(), each.code) << failed.error_message();
    EXPECT_EQ(failed.error_message().rfind(each.message, 0), 0u) << failed.error_message();
    if (each.message.rfind("Failed to download update", 0) != 0) {
      EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::REQUESTED);
    }
    EXPECT_FALSE(fs::exists(test.storage_root() / "depots/200/app"));
    EXPECT_FALSE(fs::exists(test.storage_root() / "cache" / test.channel().mac("200", "app")));
    EXPECT_TRUE(test.wait_until([&] { return fs::is_empty(test.machine() + "/tmp"); }));
    if (each.code == ds::write_failed) {
      const auto asked = test.channel().requested();
      EXPECT_EQ(std::count(asked.begin(), asked.end(), "app.xz") + std::count(asked.begin(), asked.end(), "app"), 0)
          << "refused before a byte is fetched";
    }
    // The stored build keeps the size its details declared until another build is offered.
    if (saved.empty() || each.code == ds::write_failed) continue;

    // The host mended: the next check fetches the depot anew.
    for (const auto& [file, content] : saved) {
      if (content) {
        WriteBytes(file.string(), *content);
      } else {
        fs::remove(file);
      }
    }
    test.facade().reset();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_READY) << test.facade().get_status().error_message();
    EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::PRESENT);
  }
}

// A failure is reported with its code for as long as the state stays UPDATER_ERROR, also while
// another depot goes on downloading and reporting its progress.
TEST(HostileHost, AFailedDepotKeepsItsCodeWhileAnotherStillDownloads) {
  road test;
  nlohmann::json plan = app_plan();
  plan["builds"][0]["depots"].push_back(
      {{"name", "lib"}, {"required", true}, {"files", {{"lib.bin", {{"size", 200000}, {"seed", 4}}}}}});
  // "lib" arrives at 10 kB a second, its length known, so its progress is reported.
  test.channel().generate(plan, "/slow");
  const fs::path depots = test.channel().files() / "depots/200";
  WriteBytes((depots / "app.xz").string(), "@endless");
  WriteBytes((depots / "app").string(), "@endless");
  test.open();
  std::mutex mutex;
  std::vector<int> error_codes;  // of each UPDATER_ERROR the hub is told
  test.facade().set_status_callback([&](const status& now) {
    std::lock_guard<std::mutex> guard(mutex);
    if (now.state() == Status::UPDATER_ERROR) error_codes.push_back(now.error_code());
  });
  ASSERT_TRUE(test.facade().check_now());
  // The failure, then progress of "lib" reported at most once a second.
  EXPECT_TRUE(test.wait_until([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return error_codes.size() >= 3;
  }));
  EXPECT_EQ(test.facade().get_depot("200", "lib").state(), Depot::DOWNLOADING);
  test.close();
  EXPECT_EQ(error_codes, std::vector<int>(error_codes.size(), ds::too_large));
}

}  // namespace
}  // namespace vexo::pipeline::test
