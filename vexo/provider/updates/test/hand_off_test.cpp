// What the updates endpoint does beyond the pipeline's routes: status broadcasts in the order
// of the changes, the installation hand-off, installing depots that became present and
// reinstalling them, the reboot record, and the permission repair.

#include <gtest/gtest.h>
#include <google/protobuf/wrappers.pb.h>

#include <filesystem>

#include "updates_fixture.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/reboot_record.h"
#include "vexo/updates/process_installer_access.h"
#include "vexo/updates/reboot_values.h"
#include "vexo/util/registry_key.h"
#include "winsys/uptime.h"

namespace vexo::updates::test {
namespace {

using protocol::updates::PackageNameList;
using ostrel::util::LoggerMgr;

// NEXT "101" holds only present depots: the update is ready at start.
void write_ready_update(updates_case& c) {
  // Both builds carry a depot named core, each with its own folder, so a test can tell from the
  // build id or folder which of the two was used. The current depot is PRESENT as well, so nothing
  // in either build is left to download.
  c.set_current(make_depository("100", {make_depot("core", Depot::PRESENT, c.folder / "d100", {"manifest.json"})}));
  c.set_next(make_depository("101", {make_depot("core", Depot::PRESENT, c.folder / "d101", {"manifest.json"})}));
}

// Moves the pipeline's state by hand sixty times through compare_and_set_state and then compares
// the subscriber's list with the list of changes made. Two changes that swap places on the way to
// the subscriber make the lists differ.
TEST(UpdatesBroadcasts, StatusChangesArriveInTheOrderTheyHappened) {
  updates_case c;
  c.start({"/updates/status"});
  ASSERT_EQ(c.state(), Status::NO_UPDATES);
  // Many changes in a row, so that a reordering by the background queue's workers would show.
  std::vector<int> changes;
  // Holds the state the pipeline should be in now. Each exchange names it as the expected old
  // state, so it has to start at the value asserted above.
  int from = Status::NO_UPDATES;
  for (int n = 0; n < 60; ++n) {
    // The states rotate: n = 0 gives UPDATE_AVAILABLE, 1 gives UPDATE_DOWNLOADING, 2 gives
    // NO_UPDATES, 3 gives UPDATE_AVAILABLE again. Neighbours differ, so each step is a real
    // change, and n = 59 ends on NO_UPDATES.
    const int to = n % 3 == 0 ? Status::UPDATE_AVAILABLE : n % 3 == 1 ? Status::UPDATE_DOWNLOADING : Status::NO_UPDATES;
    ASSERT_TRUE(c.pipe().compare_and_set_state(static_cast<Status::State>(from), static_cast<Status::State>(to)));
    changes.push_back(to);
    from = to;
  }
  // What the start itself announced came first; the changes follow, all of them, in order.
  const auto received_last = [&](const std::vector<received>& got) {
    const std::vector<int> states = subscriber::states_of(got);
    // With 62 states received and 60 changes made, the first 2 are skipped. With fewer than 60
    // received nothing is skipped, the list stays too short to match, and the wait goes on.
    const std::size_t skip = states.size() > changes.size() ? states.size() - changes.size() : 0;
    return std::vector<int>(states.begin() + static_cast<std::ptrdiff_t>(skip), states.end());
  };
  // The result of the wait is not tested here, because the comparison below shows both lists if
  // they still differ.
  c.broadcasts->wait_for([&](const auto& got) { return received_last(got) == changes; });
  EXPECT_EQ(received_last(c.broadcasts->entries()), changes);
}

// Provokes one depot change in each build and checks that the path and the build id inside the
// message agree: "/updates/depot/info" belongs to CURRENT "100", "/updates/next/depot/info" to
// NEXT "101".
TEST(UpdatesBroadcasts, DepotChangesGoToThePathOfTheirBuild) {
  updates_case c;
  c.set_current(make_depository("100", {make_depot("docs", Depot::ABSENT)}));
  Depository next = make_depository("101", {make_depot("core", Depot::ABSENT)});
  // A required depot that is absent from NEXT is what makes the start end in UPDATE_AVAILABLE, the
  // state from which "/updates/download" is accepted.
  next.mutable_depots(0)->set_required(true);
  c.set_next(next);
  c.start({"/updates/depot/info", "/updates/next/depot/info"});
  ASSERT_EQ(c.state(), Status::UPDATE_AVAILABLE);

  Depot::Info docs;
  docs.set_name("docs");
  // SET on the depot path asks for a single depot of the current build, while "/updates/download"
  // below works on the next build. Together they give both broadcast paths something to send.
  ASSERT_TRUE(c.ask(Message::SET, "/updates/depot/info", &docs)->succeeded());
  ASSERT_TRUE(c.ask(Message::SET, "/updates/download")->succeeded());
  // Tells whether a depot's change arrived on a path. An entry whose payload is not a Depot::Info
  // counts as no match rather than as an error.
  const auto seen = [](const std::vector<received>& got, const std::string& path, const std::string& name) {
    return std::any_of(got.begin(), got.end(), [&](const received& each) {
      Depot::Info info;
      return each.path == path && each.payload.UnpackTo(&info) && info.name() == name;
    });
  };
  // Waits until both depots have been seen, in whichever order they come; the order between the
  // two paths is not part of the check.
  EXPECT_TRUE(c.broadcasts->wait_for([&](const auto& got) {
    return seen(got, "/updates/depot/info", "docs") && seen(got, "/updates/next/depot/info", "core");
  }));
  for (const received& each : c.broadcasts->entries()) {
    Depot::Info info;
    ASSERT_TRUE(each.payload.UnpackTo(&info));
    // Only two paths were subscribed, so an entry that is not on the current path must be on the
    // next one and has to carry "101".
    EXPECT_EQ(info.build_id(), each.path == "/updates/depot/info" ? "100" : "101") << each.path << " " << info.name();
  }
}

// One outcome of the launch. The three launch fields are copied into the fixture's installer
// before the start; final_state and error_log are what the endpoint must show afterwards.
struct hand_off_case {
  const char* name;
  bool launch_result;
  bool launch_throws;
  const char* launch_error;
  Status::State final_state;
  std::string error_log;  // empty: none
};

// Follows one installation request from a ready update to its end: the restart announcement, the
// reply after a pause, the INSTALLING status, and the launch. When nothing was launched the status
// must return to UPDATE_READY, so that a later request is possible.
TEST(UpdatesInstall, HandOffAnnouncesTheRestartWaitsAndLaunches) {
  // The log texts are compared whole, with their line ends. The last row covers an exception with
  // an empty text, for which the log must say "Unknown exception" instead of leaving the reason
  // blank.
  const std::vector<hand_off_case> cases = {
      {"launched", true, false, "", Status::UPDATE_INSTALLING, ""},
      {"nothing to launch", false, false, "", Status::UPDATE_READY,
       "Cannot find updater/installer in downloaded packages\n"},
      {"launch failed", false, true, "spawn refused", Status::UPDATE_READY,
       "Unknown error while installing the update: spawn refused'\n"},
      {"launch failed without a text", false, true, "", Status::UPDATE_READY,
       "Unknown error while installing the update: Unknown exception'\n"},
  };
  for (const hand_off_case& each : cases) {
    SCOPED_TRACE(each.name);
    updates_case c;
    write_ready_update(c);
    c.installer->launch_result = each.launch_result;
    c.installer->launch_throws = each.launch_throws;
    c.installer->launch_error = each.launch_error;
    c.start({"/updates/restart_incoming", "/updates/status"});
    ASSERT_EQ(c.state(), Status::UPDATE_READY);
    // The start's own UPDATE_READY broadcast has to arrive before the list is cleared. If it came
    // later, it would be counted among the states caused by the installation.
    ASSERT_TRUE(c.broadcasts->wait_for([&](const auto& got) {
      const auto states = subscriber::states_of(got);
      return !states.empty() && states.back() == Status::UPDATE_READY;
    }));
    c.broadcasts->clear();

    // Taken before the request is sent, so the measured time covers the whole way to the reply.
    const auto began = std::chrono::steady_clock::now();
    // The reply is added to the same list as the broadcasts, under a made-up path such as "reply
    // 1". One list then holds the order of announcement and reply, which separate records could
    // not show.
    router::router::set("/updates/install", [&](const std::shared_ptr<router::request>& reply) {
      c.broadcasts->add({"reply " + std::to_string(reply->result_code()), {}});
    });
    ASSERT_TRUE(c.broadcasts->wait_for([](const auto& got) {
      return std::any_of(got.begin(), got.end(), [](const received& r) { return r.path.rfind("reply", 0) == 0; });
    }));
    // Only a lower bound is checked, so a slow machine cannot fail it: the reply may not come
    // sooner than 500 ms after the request.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
    // The restart is announced before the requester hears back, and the status follows.
    ASSERT_TRUE(c.broadcasts->wait_for([&](const auto& got) {
      // A failed hand-off sends two states, INSTALLING and then UPDATE_READY, so for these rows
      // the wait also asks for two entries. For a successful one, INSTALLING alone is the end.
      const auto states = subscriber::states_of(got);
      return !states.empty() && states.back() == each.final_state &&
             (each.final_state == Status::UPDATE_INSTALLING || states.size() >= 2);
    }));
    std::vector<std::string> order;
    // Status broadcasts are left out here, since they are compared on their own below and their
    // place relative to the reply is not fixed by this test.
    for (const std::string& path : c.broadcasts->paths()) {
      if (path != "/updates/status") order.push_back(path);
    }
    // The reply has the same code in all four rows. A requester therefore cannot learn from it
    // whether the launch worked; the status and the log tell that.
    EXPECT_EQ(order, (std::vector<std::string>{"/updates/restart_incoming", "reply 1"}));
    std::vector<int> expected_states = {Status::UPDATE_INSTALLING};
    if (each.final_state != Status::UPDATE_INSTALLING) expected_states.push_back(each.final_state);
    EXPECT_EQ(c.broadcasts->states(), expected_states);
    // Polled, because the waits above end on the status and the reply, and neither proves that the
    // launch call has already been made.
    EXPECT_TRUE(router::test::eventually([&] { return c.installer->launches() == 1; }));
    EXPECT_TRUE(c.log.contains(LoggerMgr::Debug, "Queueing up installation of update...\n"));
    const auto errors = c.log.messages(LoggerMgr::Error);
    // An empty error_log demands that no error at all was logged; otherwise exactly this one entry
    // must be there.
    EXPECT_EQ(errors, each.error_log.empty() ? std::vector<std::string>() : std::vector<std::string>{each.error_log});

    // Handed off: a second request is refused. Not handed off: the hub may ask again.
    const auto again = c.ask(Message::SET, "/updates/install");
    if (each.final_state == Status::UPDATE_INSTALLING) {
      EXPECT_EQ(again->result_code(), Result::FAULTED);
      EXPECT_EQ(again->result_what(), "Unable to validate the current state!");
    } else {
      EXPECT_EQ(again->result_code(), Result::SUCCESS);
    }
  }
}

// One depot announcement. The state in the message and the state stored in the build are set apart
// from each other, because the endpoint must not go by the message alone.
struct present_case {
  const char* name;
  std::string build_id;
  const char* depot;
  Depot::State announced;
  bool installs;
};

// Sends depot announcements by hand and looks at which of them reach the installer. Each refused
// row departs from the first in the announced state, the stored state, the build or the depot
// name.
TEST(UpdatesInstall, OnlyAStoredPresentDepotOfTheCurrentBuildIsInstalled) {
  const std::vector<present_case> cases = {
      {"present depot of CURRENT", "100", "core", Depot::PRESENT, true},
      {"announced in another state", "100", "core", Depot::VERIFIED, false},
      {"stored as downloading", "100", "tools", Depot::PRESENT, false},
      {"depot of NEXT", "101", "core", Depot::PRESENT, false},
      {"unknown build", "7", "core", Depot::PRESENT, false},
      {"unknown depot", "100", "nope", Depot::PRESENT, false},
  };
  for (const present_case& each : cases) {
    SCOPED_TRACE(each.name);
    updates_case c;
    // tools is stored as DOWNLOADING, so the row that announces it as PRESENT contradicts the
    // store and must install nothing.
    c.set_current(make_depository("100", {make_depot("core", Depot::PRESENT, c.folder / "d100"),
                                          make_depot("tools", Depot::DOWNLOADING)}));
    c.set_next(make_depository("101", {make_depot("core", Depot::PRESENT, c.folder / "d101")}));
    c.start();
    Depot::Info info;
    info.set_name(each.depot);
    info.set_build_id(each.build_id);
    info.set_state(each.announced);
    router::router::broadcast("/updates/depot/info", info);
    // The broadcast gives no answer to wait for. Without this call the installs could be read
    // before the endpoint has handled the message, and the rows that expect none would pass
    // without proving anything.
    c.endpoint->wait_until_idle();
    const auto installs = c.installer->installs();
    if (!each.installs) {
      EXPECT_TRUE(installs.empty());
      continue;
    }
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].depot, "core");
    EXPECT_EQ(installs[0].build_id, "100");
    // An installation started by an announcement passes neither tags nor file groups; those come
    // only with a reinstall request, as the next test shows.
    EXPECT_TRUE(installs[0].tags.empty());
    EXPECT_TRUE(installs[0].groups.empty());
    EXPECT_TRUE(c.log.contains(LoggerMgr::Info, "Depot (core) is now present...Installing it...\n"));
  }
}

// One reinstall request and its outcome. The installs field says whether the installer was
// reached, which the answer cannot tell: a refused tag and a failed installation give the same
// code and text.
struct reinstall_case {
  const char* name;
  std::map<std::string, std::string> tags;
  bool install_result;
  bool reboot_needed;
  Result::Code code;
  std::string what;
  bool installs;
};

// Checks that tags are examined before the installer is called, that accepted tags and file groups
// arrive there unchanged, and that a needed reboot is broadcast.
TEST(UpdatesInstall, ReinstallPassesCheckedTagsAndAnnouncesAReboot) {
  const std::string game = "C:\\Games\\Racer";
  const std::vector<reinstall_case> cases = {
      {"no tags", {}, true, false, Result::SUCCESS, "", true},
      {"driver needs a reboot", {}, true, true, Result::SUCCESS, "", true},
      {"installation failed", {}, false, false, Result::INVALID_ARG, "Could not resolve tags", true},
      {"declared tag, game folder", {{"{plugin_path}", game}}, true, false, Result::SUCCESS, "", true},
      {"undeclared tag", {{"{other}", game}}, true, false, Result::INVALID_ARG, "Could not resolve tags", false},
      {"relative value", {{"{plugin_path}", "Games\\Racer"}}, true, false, Result::INVALID_ARG,
       "Could not resolve tags", false},
      {"value with ..", {{"{plugin_path}", "C:\\Games\\Racer\\..\\..\\Windows"}}, true, false, Result::INVALID_ARG,
       "Could not resolve tags", false},
      {"system folder", {{"{plugin_path}", "C:\\Windows\\System32"}}, true, false, Result::INVALID_ARG,
       "Could not resolve tags", false},
      {"missing folder", {{"{plugin_path}", "C:\\Games\\Gone"}}, true, false, Result::INVALID_ARG,
       "Could not resolve tags", false},
  };
  for (const reinstall_case& each : cases) {
    SCOPED_TRACE(each.name);
    updates_case c;
    std::filesystem::create_directories(c.folder / "C/Games/Racer");
    // The system folder is created so that its row is refused for being a system folder and not
    // for being missing. "C:\Games\Gone" is left out on purpose, for the row that needs a missing
    // folder.
    std::filesystem::create_directories(c.folder / "C/Windows/System32");
    c.set_current(make_depository("100", {make_depot("plugin", Depot::PRESENT, c.folder / "d100")}));
    c.installer->install_result = each.install_result;
    c.installer->reboot_needed = each.reboot_needed;
    // The destination is what declares {plugin_path} as a permitted tag. {other} appears nowhere
    // in the description, so its row fails although the folder itself would be accepted.
    auto* file = c.installer->manifest.mutable_installer()->add_files();
    file->set_source("plugin.dll");
    file->set_destination("{plugin_path}\\plugins\\plugin.dll");
    c.start({"/updates/reboot"});

    Depot::Reinstall request;
    request.set_name("plugin");
    request.set_build_id("100");
    for (const auto& [tag, value] : each.tags) (*request.mutable_custom_tags())[tag] = value;
    request.add_file_groups("integration_install");
    request.add_file_groups("extras");
    const auto answer = c.ask(Message::SET, "/updates/depot/reinstall", &request);
    EXPECT_EQ(answer->result_code(), each.code);
    EXPECT_EQ(answer->result_what(), each.what);
    const auto installs = c.installer->installs();
    // Stops the test on a wrong count, since the checks below read the first element.
    ASSERT_EQ(installs.size(), each.installs ? 1u : 0u);
    if (each.installs) {
      EXPECT_EQ(installs[0].depot, "plugin");
      EXPECT_EQ(installs[0].build_id, "100");
      EXPECT_EQ(installs[0].tags, each.tags);
      EXPECT_EQ(installs[0].groups, (std::vector<std::string>{"integration_install", "extras"}));
    }
    // Only the row "driver needs a reboot" makes this true. The other rows must leave the
    // subscriber's list empty.
    const bool reboot = each.code == Result::SUCCESS && each.reboot_needed;
    if (reboot) {
      ASSERT_TRUE(c.broadcasts->wait_for([](const auto& got) { return !got.empty(); }));
    }
    EXPECT_EQ(c.broadcasts->paths(), reboot ? std::vector<std::string>{"/updates/reboot"} : std::vector<std::string>());
  }
}

// Registry values of the reboot record for a case.
void write_reboot_record(const char* names_json, std::optional<std::uint32_t> written_at) {
  // A null names_json or an empty written_at leaves that value unwritten, which lets a case have
  // one value without the other. The function returns void because ASSERT_TRUE leaves it by a
  // plain return.
  const util::registry_key key(installer::reboot_record_key);
  if (names_json != nullptr) {
    ASSERT_TRUE(key.set_string("Reboot", names_json, true));
  }
  if (written_at) {
    ASSERT_TRUE(key.set_dword("last_reboot_time", *written_at, true));
  }
}

// Calls the clearing function with a fixed boot time, so the limit can be tested to the second: a
// record up to 5 seconds older than the boot is kept, one 6 seconds older is removed. A record
// without a time cannot be dated and is kept.
TEST(UpdatesReboot, RecordOfAnEarlierSystemStartIsCleared) {
  struct row {
    const char* name;
    std::optional<std::int64_t> written_before_boot;  // seconds; nothing: no "last_reboot_time"
    bool kept;
  };
  const std::vector<row> rows = {
      {"written at boot", 0, true},          {"5 s before boot", 5, true},
      {"6 s before boot", 6, false},         {"a day before boot", 86400, false},
      {"after boot", -30, true},             {"no time", std::nullopt, true},
  };
  const std::int64_t boot = 1700000000;
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    ostrel::util::test::TempFolder root;
    std::optional<std::uint32_t> written;
    // A positive distance lies before the boot: 6 gives 1699999994, which is cleared, and -30
    // gives 1700000030, which is kept. These values fit into the 32 bits of the registry value.
    if (each.written_before_boot) written = static_cast<std::uint32_t>(boot - *each.written_before_boot);
    write_reboot_record(R"({"names": ["a"]})", written);
    clear_stale_reboot_values(boot);
    const util::registry_key key(installer::reboot_record_key);
    EXPECT_EQ(key.get_string("Reboot", 0).empty(), !each.kept);
    std::uint32_t value = 0;
    // Clearing must remove both values. In the row without a time the names are kept but there is
    // still no number to read, hence the second condition.
    EXPECT_EQ(key.get_dword("last_reboot_time", 0, value), each.kept && written.has_value());
  }
}

// Checks that the start itself does the clearing, this time against the real boot time. The record
// is therefore written before the start. One second before boot stays within the 5-second limit
// even if the computed time moves by one.
TEST(UpdatesReboot, StartClearsTheRecordOfAnEarlierSystemStart) {
  // Seconds before this system start; the computed boot time may move by a second between reads.
  for (const auto& [before_boot, kept] : std::vector<std::pair<std::int64_t, bool>>{{86400, false}, {1, true}}) {
    SCOPED_TRACE(before_boot);
    updates_case c;
    write_reboot_record(R"({"names": ["a"]})",
                        static_cast<std::uint32_t>(static_cast<std::int64_t>(winsys::boot_time_seconds()) - before_boot));
    c.start();
    EXPECT_EQ(util::registry_key(installer::reboot_record_key).get_string("Reboot", 0).empty(), !kept);
  }
}

// The answer is true when at least one requested name stands in the stored list, compared exactly,
// so "B" does not match "b". A missing or unreadable record means false, and the request still
// succeeds.
TEST(UpdatesReboot, QueryAnswersWhetherARequestedPackageWaits) {
  struct row {
    const char* name;
    const char* stored;  // "Reboot", or nothing
    std::vector<std::string> requested;
    bool pending;
  };
  const std::vector<row> rows = {
      {"one of two", R"({"names": ["a", "b"]})", {"b"}, true},
      {"another", R"({"names": ["a", "b"]})", {"c"}, false},
      {"empty request", R"({"names": ["a", "b"]})", {}, false},
      {"case differs", R"({"names": ["a", "b"]})", {"B"}, false},
      {"unknown members ignored", R"({"names": ["a"], "since": 3})", {"a"}, true},
      {"no value", nullptr, {"a"}, false},
      {"not JSON", "names: a", {"a"}, false},
      {"a list, not an object", R"(["a"])", {"a"}, false},
  };
  for (const row& each : rows) {
    SCOPED_TRACE(each.name);
    updates_case c;
    c.start();
    // Written after the start, so the answer can only be right if the record is read when the
    // query comes in. Without a time, the record does not depend on the boot time either.
    if (each.stored != nullptr) write_reboot_record(each.stored, std::nullopt);
    PackageNameList requested;
    for (const std::string& name : each.requested) requested.add_names(name);
    google::protobuf::BoolValue answer;
    ASSERT_TRUE(c.ask(Message::GET, "/updates/reboot_needed", &requested)->unpack(answer));
    EXPECT_EQ(answer.value(), each.pending);
  }
}

TEST(UpdatesInstall, TheServiceWiringReachesTheInstaller) {
  updates_case c;
  installer::installer::create();
  // Replaces the fixture's access before the start, so that the endpoint works with this one from
  // its first request.
  c.access = std::make_shared<process_installer_access>();
  // A depot whose manifest has no installer section, and a next build without installer program.
  const std::string folder = c.folder / "d100";
  std::filesystem::create_directories(folder);
  ostrel::util::test::WriteBytes(folder + "/manifest.json", "{}");
  c.set_current(make_depository("100", {make_depot("core", Depot::PRESENT, folder, {"manifest.json"})}));
  c.set_next(make_depository("101", {make_depot("core", Depot::PRESENT, folder, {"manifest.json"})}));
  c.start({"/updates/status"});
  ASSERT_EQ(c.state(), Status::UPDATE_READY);

  Depot::Reinstall request;
  request.set_name("core");
  request.set_build_id("100");
  const auto reinstalled = c.ask(Message::SET, "/updates/depot/reinstall", &request);
  EXPECT_EQ(reinstalled->result_code(), Result::INVALID_ARG);
  EXPECT_EQ(reinstalled->result_what(), "Could not resolve tags");

  EXPECT_TRUE(c.ask(Message::SET, "/updates/install")->succeeded());
  // The list is not cleared after the start, so only its last two states are compared:
  // UPDATE_READY, INSTALLING, UPDATE_READY passes because of its end.
  EXPECT_TRUE(c.broadcasts->wait_for([](const auto& got) {
    const auto states = subscriber::states_of(got);
    return states.size() >= 2 && states[states.size() - 2] == Status::UPDATE_INSTALLING &&
           states.back() == Status::UPDATE_READY;
  }));
  EXPECT_TRUE(c.log.contains(LoggerMgr::Error, "Cannot find updater/installer in downloaded packages\n"));
  EXPECT_TRUE(c.ask(Message::GET, "/updates/repair_configuration")->succeeded());
  (*c.router)->stop();
  // Comes after the router has stopped, because requests served until then may still need the
  // installer.
  installer::installer::destroy();
}

TEST(UpdatesRepair, RepairsPermissionsOncePerRequest) {
  updates_case c;
  c.start();
  EXPECT_EQ(c.ask(Message::GET, "/updates/repair_configuration")->result_code(), Result::SUCCESS);
  EXPECT_EQ(c.ask(Message::GET, "/updates/repair_configuration")->result_code(), Result::SUCCESS);
  // Exactly two repairs for two requests also shows that the start makes none, and that a repair
  // is finished by the time its answer arrives.
  EXPECT_EQ(c.installer->repairs(), 2);
}

}  // namespace
}  // namespace vexo::updates::test
