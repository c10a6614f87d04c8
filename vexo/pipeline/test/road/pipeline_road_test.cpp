// The whole road through the facade against a local update host: the check, each form of a depot
// (plain, xz, encrypted, a delta of the cached older copy, a dropped transfer resumed), the
// fallbacks on 404s, the digest and signature checks, the cache, unpacking and promotion, and the
// failures, which must leave every depot where it is fetched again, with an error the hub sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "road_fixture.h"
#include "vexo/downloader/download_status.h"
#include "vexo/pipeline/download_bounds.h"
#include "vexo/pipeline/error_codes.h"
#include "vexo/util/feature_flags/feature_keys.h"

namespace vexo::pipeline::test {
namespace {

using ostrel::util::test::ReadBytes;
using ostrel::util::test::WriteBytes;
using states = std::vector<Status::State>;
using depot_states = std::vector<Depot::State>;

// A road that has to download passes these states. Tests compare the whole recorded list with it,
// so an extra or repeated state fails as surely as a missing one. A road served from the cache has
// no UPDATE_DOWNLOADING.
const states road_to_ready{Status::CHECKING_FOR_UPDATES, Status::UPDATE_AVAILABLE, Status::UPDATE_DOWNLOADING,
                           Status::UPDATE_UNPACKING, Status::UPDATE_READY};
// What a depot reports when one form arrives and is accepted. A form answered with 404 adds
// nothing here, so a fallback caused by 404s gives the same list.
const depot_states downloaded_once{Depot::REQUESTED, Depot::DOWNLOADING, Depot::DOWNLOADED,
                                   Depot::VERIFYING, Depot::VERIFIED,    Depot::PRESENT};

// True when the names appear in this order among the requests (others may come between).
bool asked_in_order(const std::vector<std::string>& requested, const std::vector<std::string>& names) {
  // One cursor walks the requests and never goes back, so each name is looked for after the match
  // of the one before. An empty list of names is true.
  auto at = requested.begin();
  for (const std::string& name : names) {
    at = std::find(at, requested.end(), name);
    if (at == requested.end()) return false;
    // Without this step a name listed twice, like the two "%.xz" of the dropped connection case,
    // would be matched twice by a single request.
    ++at;
  }
  return true;
}

// Checks both sides of an unpacked depot: the files on disk and what the facade reports of it. The
// text of bin/app.txt names version 2.0.0, so files left from build 100 would not pass. The name
// is a parameter because the "core" case unpacks the same files under another folder.
void expect_app_unpacked(road& test, const std::string& build_id, const std::string& name = "app") {
  const fs::path folder = test.storage_root() / "depots" / build_id / name;
  EXPECT_EQ(ReadBytes((folder / "bin/app.txt").string()), "app of 2.0.0\n");
  EXPECT_EQ(fs::file_size(folder / "data/table.bin"), 40000u);
  const depot stored = test.facade().get_depot(build_id, name);
  EXPECT_EQ(stored.state(), Depot::PRESENT);
  EXPECT_EQ(stored.local_folder(), folder.string());
  // Compared as ordered lists, so the facade must report these two files, no others, and in this
  // order.
  EXPECT_EQ(std::vector<std::string>(stored.files().begin(), stored.files().end()),
            (std::vector<std::string>{"bin/app.txt", "data/table.bin"}));
}

// Runs the road from check to unpacked files once per row of the table, comparing the states, the
// requests and the files with what the row expects.
TEST(PipelineRoad, EachFormOfADepotEndsUnpackedAndReady) {
  struct road_case {
    const char* name;
    const char* depot;
    nlohmann::json fields;
    const char* route;
    std::vector<std::string> asked;  // in this order; "%" stands for the depot's name
    depot_states expected;
  };
  // The xz form arrives whole, so DOWNLOADED is reported, and proves unusable only when it is
  // decoded. The depot then goes back to DOWNLOADING for the plain form, which is why that pair
  // appears twice.
  const depot_states fell_over{Depot::REQUESTED, Depot::DOWNLOADING, Depot::DOWNLOADED, Depot::DOWNLOADING,
                               Depot::DOWNLOADED, Depot::VERIFYING,   Depot::VERIFIED,   Depot::PRESENT};
  const road_case cases[] = {
      {"xz", "app", {{"forms", {"xz"}}}, "/files", {"%.xz", "%.sig"}, downloaded_once},
      {"plain after the xz form's 404", "app", {{"forms", {"plain"}}}, "/files", {"%.xz", "%", "%.sig"},
       downloaded_once},
      {"encrypted xz", "app", {{"forms", {"xz"}}, {"encrypted", true}}, "/files", {"%.xz", "%.sig"},
       downloaded_once},
      {"encrypted plain", "app", {{"forms", {"plain"}}, {"encrypted", true}}, "/files", {"%.xz", "%", "%.sig"},
       downloaded_once},
      {"xz over a dropped connection, resumed", "app", {{"forms", {"xz"}}}, "/drop", {"%.xz", "%.xz", "%.sig"},
       downloaded_once},
      {"plain after a damaged xz form", "app", {{"forms", {"xz", "plain"}}}, "/files", {"%.xz", "%", "%.sig"},
       fell_over},
      {"plain after an xz form that needs too much memory", "app", {{"forms", {"xz", "plain"}}}, "/files",
       {"%.xz", "%", "%.sig"}, fell_over},
      {"core, never cached", "core", {{"forms", {"xz"}}}, "/files", {"%.xz", "%.sig"}, downloaded_once},
  };
  for (const road_case& each : cases) {
    SCOPED_TRACE(each.name);
    // Made anew in each turn of the loop, since the checks below compare complete lists of states
    // and a cached depot from an earlier case would change the road.
    road test;
    nlohmann::json fields = each.fields;
    fields["name"] = each.depot;
    test.channel().generate(app_plan(fields), each.route);
    // The case is recognised by its name, so this text must stay equal to the one in the table.
    // The file is overwritten after generate has written it and before the service opens; its
    // signature and the plain form stay intact.
    if (std::string(each.name) == "plain after a damaged xz form") {
      WriteBytes(test.channel().depot_file("200", "app.xz").string(), "not an xz file");
    }
    if (std::string(each.name) == "plain after an xz form that needs too much memory") {
      // This file is a valid xz stream of the right capsule. Its header asks for a 1536 MiB
      // dictionary, which a decoder has to make room for, so the refusal comes from the memory
      // needed and not from damaged data.
      const std::string command = "xz -c --lzma2=dict=1536MiB < '" +
                                  (test.channel().files() / "capsules/200/app").string() + "' > '" +
                                  test.channel().depot_file("200", "app.xz").string() + "'";
      // Stops the test when the xz tool is missing or fails, as the road would otherwise run with
      // a form that does not test the memory limit.
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    test.open();
    ASSERT_TRUE(test.facade().check_now());
    // The error state is waited for too, so a road that fails ends the wait and the checks below
    // show where it went wrong.
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    EXPECT_EQ(test.recorder().states(), road_to_ready);
    EXPECT_EQ(test.recorder().depot_states(each.depot), each.expected);
    const auto asked = test.channel().requested();
    std::vector<std::string> expected_asked;
    // Replaces the first character, so "%.xz" becomes "app.xz" and "%" becomes "app". Each name in
    // the table therefore has to begin with "%". The loop takes a copy because replace changes the
    // string.
    for (std::string name : each.asked) expected_asked.push_back(name.replace(0, 1, each.depot));
    EXPECT_TRUE(asked_in_order(asked, {"update.json", "details.json"})) << nlohmann::json(asked);
    EXPECT_TRUE(asked_in_order(asked, expected_asked)) << nlohmann::json(asked);
    expect_app_unpacked(test, "200", each.depot);
    // Two requests for the xz form could also mean a fresh start. A Range header beginning with
    // "bytes=" shows that the second one asked for a part of the file.
    if (std::string(each.route) == "/drop") {
      const auto requests = test.channel().requests();
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& request) {
        return request.at("range").get<std::string>().rfind("bytes=", 0) == 0;
      })) << "the broken transfer was not resumed";
    }
    // Verified depots are cached for later, except "core".
    EXPECT_EQ(fs::exists(test.storage_root() / "cache" / test.channel().mac("200", each.depot)),
              std::string(each.depot) != "core");
    // Every temporary file of the road goes once its jobs are done.
    EXPECT_TRUE(test.wait_until([&] { return fs::is_empty(test.machine() + "/tmp"); }));
  }
}

// Build 100 fetched and promoted, so its app is CURRENT and cached; then build 200 is offered.
void install_first_build(road& test, const nlohmann::json& forms_of_200) {
  // The older build starts as a copy of the newer one, so both have the same depots and differ in
  // the fields set below.
  nlohmann::json plan = app_plan();
  nlohmann::json older = plan["builds"][0];
  older["build_id"] = 100;
  older["version"] = "1.0.0";
  // The app depots of the two builds must differ: equal ones share a mac and with it a cache
  // entry, and build 200 would then be taken from the cache without a download.
  older["depots"][0]["files"]["data/table.bin"] = {{"size", 40000}, {"seed", 3}, {"edits", {{0, "old"}}}};
  // Set after the copy was taken, so build 100 keeps the default forms and the first road does not
  // depend on the case under test.
  plan["builds"][0]["depots"][0]["forms"] = forms_of_200;
  // From here on index 0 is build 100, so edits to build 200 by that index have to come before
  // this line.
  plan["builds"].insert(plan["builds"].begin(), older);
  plan["offer"] = 100;
  test.channel().generate(plan);
  test.open();
  // A failed ASSERT returns from this helper and not from the test that called it; the failure is
  // still recorded. The macro also requires the helper to return void.
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  ASSERT_EQ(test.facade().get_status().state(), Status::UPDATE_READY);
  test.facade().promote_build();
  test.channel().offer("200");
  // Drops the states of build 100's road so that callers can compare complete lists. The host's
  // list of requests is not cleared, which is why callers note its length before their own check.
  test.recorder().clear();
}

// Each case takes one more form away from build 200, from the best down. The road tries the delta,
// then xz, then plain, and goes on to the next at each 404.
TEST(PipelineRoad, ADeltaOfTheCachedOlderDepotFallsBackToXzThenPlainOn404s) {
  struct delta_case {
    nlohmann::json forms;
    std::vector<std::string> asked;  // requests of build 200's app, in order
  };
  const delta_case cases[] = {
      {{"delta", "xz", "plain"}, {"delta"}},
      {{"xz", "plain"}, {"delta", "app.xz"}},
      {{"plain"}, {"delta", "app.xz", "app"}},
  };
  for (const delta_case& each : cases) {
    SCOPED_TRACE(each.forms.dump());
    road test;
    util::feature_flags::features::current()->set(util::feature_flags::xdelta_enabled, true);
    install_first_build(test, each.forms);
    // The delta's file name carries the mac of the older copy it applies to. That is known only
    // once the channel is generated, so the table says "delta" and the real name is put in below.
    const std::string delta = "app.delta-" + test.channel().mac("100", "app");
    const std::size_t before = test.channel().requested().size();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    EXPECT_EQ(test.recorder().states(), road_to_ready);
    // The same list in all three cases: even after two 404s the depot reports a single
    // DOWNLOADING.
    EXPECT_EQ(test.recorder().depot_states("app"), downloaded_once);
    auto asked = test.channel().requested();
    // Removes the requests made for build 100, which asked for files of the same names.
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected = each.asked;
    std::replace(expected.begin(), expected.end(), std::string("delta"), delta);
    expected.push_back("app.sig");
    // Keeps the names that begin with "app", that is the depot's forms and its signature, and
    // leaves out the two JSON descriptions. The comparison is exact, so a needless extra request
    // fails the test.
    std::vector<std::string> depot_requests;
    std::copy_if(asked.begin(), asked.end(), std::back_inserter(depot_requests),
                 [](const std::string& name) { return name.rfind("app", 0) == 0; });
    EXPECT_EQ(depot_requests, expected);
    expect_app_unpacked(test, "200");
  }
}

// The older copy's cache stream is closed once the delta is applied, so the cache is pruned when
// the build becomes ready (pruning waits for open streams, holding the pipeline's lock).
TEST(PipelineRoad, ADeltaUpdateLeavesTheCacheFreeToBePrunedWhenTheBuildIsReady) {
  road test;
  util::feature_flags::features::current()->set(util::feature_flags::xdelta_enabled, true);
  // With the delta as the one form offered, the build can become ready only if the delta was
  // applied, which means the older copy's cache entry was really read.
  install_first_build(test, {"delta"});
  // Written after the first build is ready, because that road may prune the cache as well and
  // would take the entry away too early.
  const fs::path stale = test.storage_root() / "cache" / std::string(64, 'a');
  WriteBytes(stale.string(), "an entry nobody used for eight days");
  fs::last_write_time(stale, std::time(nullptr) - 8 * 24 * 3600);
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.recorder().states(), road_to_ready);
  EXPECT_FALSE(fs::exists(stale)) << "the cache was not pruned";
  // The entry the delta was built on is recent and stays, so the cache was pruned by age and not
  // emptied.
  EXPECT_TRUE(fs::exists(test.storage_root() / "cache" / test.channel().mac("100", "app")));
}

// A delta's room on the disk is its real length, not its bound (twice the depot): one that fits is
// fetched where the bound would not fit; one longer than the room falls over to the xz form like
// one longer than its bound; when no form has room the plain form's refusal is the error. The
// machine root's volume is described with just the free space each case needs.
TEST(PipelineRoad, ADeltaTheDiskHasNoRoomForFallsOverToXz) {
  struct space_case {
    const char* name;
    bool padded;  // the delta replaced by bytes up to its bound, more than the xz form's bound
    // A function and not a number, since the sizes are known only after the channel is generated.
    // It gets the depot's size, the length of the delta as served and the reserve.
    std::int64_t (*free)(std::int64_t size, std::int64_t delta, std::int64_t reserve);
    std::vector<std::string> asked;  // requests of build 200's app, in order
    int code;                        // 0: ready
  };
  const std::int64_t reserve = 1 << 20;
  // Take a depot of 50000 bytes. A padded delta has 100000 and needs 150000 above the reserve,
  // counting the unpacked depot; the plain form needs 100000. The last case leaves 75000, too
  // little for either. There only the delta is asked for, because its real length comes with the
  // answer, while the other forms are refused by their bounds beforehand.
  const space_case cases[] = {
      {"a delta that fits by its length, not by its bound", false,
       [](std::int64_t size, std::int64_t delta, std::int64_t kept) { return kept + size + delta + 1024; },
       {"delta", "app.sig"}, 0},
      {"a delta longer than the room, the xz form fits", true,
       [](std::int64_t size, std::int64_t delta, std::int64_t kept) {
         // Halfway between the xz form's bound and the delta's length, so the first has room and
         // the second has not.
         return kept + size + (depot_size_bound(depot_form::xz, size, false) + delta) / 2;
       },
       {"delta", "app.xz", "app.sig"}, 0},
      {"room for no form", true,
       [](std::int64_t size, std::int64_t, std::int64_t kept) { return kept + size + size / 2; }, {"delta"},
       downloader::download_status::write_failed},
  };
  for (const space_case& each : cases) {
    SCOPED_TRACE(each.name);
    road test;
    util::feature_flags::features::current()->set(util::feature_flags::xdelta_enabled, true);
    settings::current()->set_int("downloadDiskReserve", reserve);
    install_first_build(test, {"delta", "xz", "plain"});
    const std::string delta = "app.delta-" + test.channel().mac("100", "app");
    const fs::path delta_file = test.channel().depot_file("200", delta);
    const std::int64_t size = test.channel().summary()["builds"]["200"]["app"]["size"].get<std::int64_t>();
    // The padding ends exactly at the bound, so the delta is not too long by that rule and the
    // room on the disk is what decides.
    if (each.padded) {
      WriteBytes(delta_file.string(),
                 std::string(static_cast<std::size_t>(depot_size_bound(depot_form::delta, size, false)), 'd'));
    }
    // Read after the padding, so the free space is worked out from the length the host will really
    // serve.
    const std::int64_t delta_size = static_cast<std::int64_t>(fs::file_size(delta_file));
    // Guards the table itself: with more free space than this, the case would pass even if room
    // were counted by the bound.
    ASSERT_LT(each.free(size, delta_size, reserve), depot_size_bound(depot_form::delta, size, false) + size + reserve)
        << "the bound alone would have no room";
    // Written only now, so that build 100 was installed without the shortage.
    WriteBytes(test.machine() + "/disk_space.json",
               nlohmann::json{{"free", each.free(size, delta_size, reserve)}}.dump());
    const std::size_t before = test.channel().requested().size();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    auto asked = test.channel().requested();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected = each.asked;
    std::replace(expected.begin(), expected.end(), std::string("delta"), delta);
    std::vector<std::string> depot_requests;
    std::copy_if(asked.begin(), asked.end(), std::back_inserter(depot_requests),
                 [](const std::string& name) { return name.rfind("app", 0) == 0; });
    EXPECT_EQ(depot_requests, expected);
    if (each.code == 0) {
      EXPECT_EQ(test.recorder().states(), road_to_ready) << test.facade().get_status().error_message();
      // Refused before its body was kept: never downloaded, so never decoded.
      EXPECT_EQ(test.recorder().depot_states("app"), downloaded_once);
      expect_app_unpacked(test, "200");
    } else {
      const status failed = test.facade().get_status();
      EXPECT_EQ(failed.state(), Status::UPDATER_ERROR);
      EXPECT_EQ(failed.error_code(), each.code);
      EXPECT_EQ(failed.error_message(), "Failed to write data to disk");
      EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::REQUESTED);
    }
    EXPECT_TRUE(test.wait_until([&] { return fs::is_empty(test.machine() + "/tmp"); }));
  }
}

// On a small volume the reserve (64 MiB by default) keeps a sixteenth of the volume free, not
// more than the volume: a depot that plainly fits is fetched; one that would eat into that
// sixteenth is refused before it is asked for, in every form.
TEST(PipelineRoad, ASmallVolumeKeepsASixteenthFreeAndStillTakesWhatFits) {
  // 64 MiB is 67108864 bytes and a sixteenth of it 4194304. The default reserve is as large as
  // this whole volume, so taken as it stands it would leave no room for any depot.
  const std::int64_t volume = std::int64_t{64} << 20;
  const struct {
    const char* name;
    std::int64_t free;  // less than 0: that much under a sixteenth of the volume and the depot twice
    int code;           // 0: ready
  } cases[] = {
      {"a 64 MiB volume with 20 KiB used", volume - (20 << 10), 0},
      {"a sixteenth of it and the depot twice, one byte short", -1, downloader::download_status::write_failed},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    road test;
    test.channel().generate(app_plan({{"forms", {"xz", "plain"}}}));
    const std::int64_t size = test.channel().summary()["builds"]["200"]["app"]["size"].get<std::int64_t>();
    // For a depot of 50000 bytes the second case gives 4194304 + 100000 - 1 = 4294303 bytes free.
    // The first case uses its own number, 67108864 - 20480 = 67088384.
    const std::int64_t free = each.free >= 0 ? each.free : volume / 16 + 2 * size + each.free;
    // The volume's size is given along with its free space here, because the sixteenth is taken
    // from the size.
    WriteBytes(test.machine() + "/disk_space.json", nlohmann::json{{"size", volume}, {"free", free}}.dump());
    test.open();
    const std::size_t before = test.channel().requested().size();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    const status final = test.facade().get_status();
    auto asked = test.channel().requested();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    if (each.code == 0) {
      EXPECT_EQ(final.state(), Status::UPDATE_READY) << final.error_message();
      expect_app_unpacked(test, "200");
    } else {
      EXPECT_EQ(final.state(), Status::UPDATER_ERROR);
      EXPECT_EQ(final.error_code(), each.code);
      EXPECT_EQ(std::count(asked.begin(), asked.end(), "app.xz") + std::count(asked.begin(), asked.end(), "app"), 0)
          << "refused before a byte is fetched";
    }
  }
}

// Each case spoils one thing on the host and expects its own error code, the states up to the
// refusal, and a disk without traces of the depot.
TEST(PipelineRoad, FailuresPutTheDepotBackToRequestedWithAnErrorTheHubSees) {
  struct failure_case {
    const char* name;
    nlohmann::json fields;
    std::function<void(update_channel&)> sabotage;
    int code;
    depot_states expected;
  };
  // These depots arrive intact and are refused during verification. The two capsule cases end the
  // same way, so a capsule is refused before VERIFIED is reported.
  const depot_states rejected{Depot::REQUESTED, Depot::DOWNLOADING, Depot::DOWNLOADED, Depot::VERIFYING,
                              Depot::REQUESTED};
  // The capsule cases need no sabotage: their plan already describes a bad capsule, which is then
  // signed like any other, so the signature is not what refuses it.
  const auto nothing = [](update_channel&) {};
  const failure_case cases[] = {
      {"tampered plain depot", {{"forms", {"plain"}}},
       [](update_channel& channel) {
         std::string bytes = ReadBytes(channel.depot_file("200", "app").string());
         // Flipping one bit keeps the length, so the size cannot give the change away. The depot
         // never reaches VERIFYING, and with no form left after the plain one the road ends in an
         // error.
         bytes[bytes.size() / 2] ^= 1;
         WriteBytes(channel.depot_file("200", "app").string(), bytes);
       },
       error_code::depot_unusable,
       {Depot::REQUESTED, Depot::DOWNLOADING, Depot::DOWNLOADED, Depot::REQUESTED}},
      {"signature of another file", {{"forms", {"xz"}}},
       [](update_channel& channel) {
         const auto sig = channel.depot_file("200", "app.sig");
         nlohmann::json file = nlohmann::json::parse(ReadBytes(sig.string()));
         std::string hex = file["signatures"][0]["signature"].get<std::string>();
         // Always changes the digit and leaves valid hex of the same length, so the file still
         // parses and it is the signature itself that fails.
         hex[10] = hex[10] == '0' ? '1' : '0';
         file["signatures"][0]["signature"] = hex;
         WriteBytes(sig.string(), file.dump());
       },
       error_code::signature_rejected, rejected},
      {"signature file of version 2", {{"forms", {"xz"}}},
       [](update_channel& channel) {
         const auto sig = channel.depot_file("200", "app.sig");
         nlohmann::json file = nlohmann::json::parse(ReadBytes(sig.string()));
         // The signatures stay valid; the version alone must be enough for a refusal.
         file["version"] = 2;
         WriteBytes(sig.string(), file.dump());
       },
       error_code::signature_rejected, rejected},
      {"missing signature file", {{"forms", {"xz"}}},
       [](update_channel& channel) { fs::remove(channel.depot_file("200", "app.sig")); },
       error_code::signature_unavailable, rejected},
      {"capsule entry above its folder", {{"forms", {"xz"}}, {"files", {{"../evil.txt", "x"}}}}, nothing,
       error_code::capsule_refused, rejected},
      {"capsule link out of its folder", {{"forms", {"xz"}}, {"links", {{"bin/escape", "../../../../etc/passwd"}}}},
       nothing, error_code::capsule_refused, rejected},
  };
  for (const failure_case& each : cases) {
    SCOPED_TRACE(each.name);
    road test;
    test.channel().generate(app_plan(each.fields));
    // Has to run between generate, which writes the files it changes, and open.
    each.sabotage(test.channel());
    test.open();
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
    const status final = test.facade().get_status();
    EXPECT_EQ(final.state(), Status::UPDATER_ERROR);
    EXPECT_EQ(final.error_code(), each.code) << final.error_message();
    EXPECT_EQ(test.recorder().depot_states("app"), each.expected);
    EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::REQUESTED);
    // Nothing of the refused depot stays: no folder, no cache entry, no temporary file.
    EXPECT_FALSE(fs::exists(test.storage_root() / "depots/200/app"));
    // Where "../evil.txt" would land if unpacked from depots/200/app. The next check covers an
    // unpacking folder one level higher.
    EXPECT_FALSE(fs::exists(test.storage_root() / "depots/200/evil.txt"));
    EXPECT_FALSE(fs::exists(test.storage_root() / "depots/evil.txt"));
    EXPECT_FALSE(fs::exists(test.storage_root() / "cache" / test.channel().mac("200", "app")));
    EXPECT_TRUE(test.wait_until([&] { return fs::is_empty(test.machine() + "/tmp"); }));
    if (each.code == error_code::signature_unavailable) {
      const auto asked = test.channel().requested();
      // A missing signature has no other form to fall back to, so the same file is asked for
      // again, five requests in all, before the road gives up.
      EXPECT_EQ(std::count(asked.begin(), asked.end(), "app.sig"), 5);
    }
  }
}

TEST(PipelineRoad, WithoutAConfiguredKeyNoDepotIsAccepted) {
  road test;
  test.channel().generate(app_plan({{"forms", {"xz"}}}));
  // Uses make() where the other tests call open(). Without a key the depot ends with the same code
  // as one with a bad signature, and is not let through unverified.
  test.make();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.facade().get_status().error_code(), error_code::signature_rejected);
  EXPECT_FALSE(fs::exists(test.storage_root() / "depots/200/app"));
}

TEST(PipelineRoad, TheOfferedBuildAlreadyInstalledEndsInNoUpdates) {
  road test;
  test.channel().generate(app_plan({{"forms", {"xz"}}}));
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY}));
  test.facade().promote_build();
  test.recorder().clear();
  const std::size_t before = test.channel().requested().size();

  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::NO_UPDATES}));
  EXPECT_EQ(test.recorder().states(), (states{Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES}));
  EXPECT_EQ(test.facade().get_status().error_message(),
            "The build (200) offered on this channel (public) is already installed.");
  // The summary already names the offered build, so the check can end before details.json is
  // fetched.
  EXPECT_EQ(test.channel().requested().size(), before + 1) << "only the summary was asked for";
}

TEST(PipelineRoad, ACachedDepotIsUnpackedAgainWithoutItsDownload) {
  road test;
  test.channel().generate(app_plan({{"forms", {"xz"}}}));
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY}));
  // Takes away the unpacked build but leaves the cache, which the second road relies on.
  test.facade().purge();
  test.recorder().clear();
  const std::size_t before = test.channel().requested().size();
  // purge restored the default channel.
  vexo::pipeline::channel configured;
  configured.set_pipeline_host(test.channel().host_url());
  configured.set_name("public");
  test.facade().set_channel(configured);

  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.recorder().states(), (states{Status::CHECKING_FOR_UPDATES, Status::UPDATE_AVAILABLE,
                                              Status::UPDATE_UNPACKING, Status::UPDATE_READY}));
  // A cached copy is not taken on its word: it goes through VERIFYING again, which is why app.sig
  // is still asked for below while app.xz is not.
  EXPECT_EQ(test.recorder().depot_states("app"),
            (depot_states{Depot::REQUESTED, Depot::VERIFYING, Depot::VERIFIED, Depot::PRESENT}));
  auto asked = test.channel().requested();
  asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(asked, (std::vector<std::string>{"update.json", "details.json", "app.sig"}));
  expect_app_unpacked(test, "200");
  EXPECT_TRUE(test.wait_until([&] { return fs::is_empty(test.machine() + "/tmp"); }));
}

TEST(PipelineRoad, ARestartInTheMiddleOfADownloadFetchesTheDepotAgain) {
  road test;
  // 40 kB at 10 kB a second: the first run is stopped in the middle.
  test.channel().generate(app_plan({{"forms", {"xz"}}}), "/slow");
  test.open();
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_until([&] {
    const auto seen = test.recorder().depot_states("app");
    return !seen.empty() && seen.back() == Depot::DOWNLOADING;
  }));
  // At that rate about 3 kB of the 40 kB arrive in this time, so the service closes with a
  // transfer well under way and far from its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test.close();

  test.recorder().clear();
  test.open();
  // The new run opens the same storage. A depot left in DOWNLOADING has no transfer behind it any
  // more, so it must come back as REQUESTED to be fetched again.
  EXPECT_EQ(test.facade().get_depot("200", "app").state(), Depot::REQUESTED);
  EXPECT_EQ(test.facade().get_status().state(), Status::NO_UPDATES);
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  EXPECT_EQ(test.recorder().states(), road_to_ready);
  // The list begins with DOWNLOADING and not REQUESTED, because the depot was already in REQUESTED
  // when the check began and so reports no change to it.
  EXPECT_EQ(test.recorder().depot_states("app"),
            (depot_states{Depot::DOWNLOADING, Depot::DOWNLOADED, Depot::VERIFYING, Depot::VERIFIED, Depot::PRESENT}));
  expect_app_unpacked(test, "200");
}

}  // namespace
}  // namespace vexo::pipeline::test
