// The update check against a local update host: each answer of the summary and the details ends
// in its state, code and text; encrypted descriptions; an unsupported system.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "road_fixture.h"
#include "vexo/pipeline/pipeline_file_storage.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "winsys/os_version.h"

namespace vexo::pipeline::test {
namespace {

using ostrel::util::test::WriteBytes;

// Numeric build id plus a version is all a summary needs here. Rows that test the details reuse
// it, so whatever goes wrong there comes from the details and not from the summary.
const char good_summary[] = R"({"buildId": 200, "version": "2.0.0"})";

// Splices the text into the "depots" array as it stands, so a malformed depot reaches the pipeline
// unaltered. It may hold several objects separated by commas, as the row with "app" and "lib"
// does.
std::string details_with(const std::string& depot) {
  return R"({"buildId": 200, "version": "2.0.0", "branch": "main", "depots": [)" + depot + "]}";
}

TEST(UpdateCheck, EachAnswerOfTheHostEndsInItsStateCodeAndText) {
  struct check_case {
    const char* name;
    // Null and "" differ: null writes no file and ends in code 8, while "" writes an empty file
    // and ends in code 600.
    const char* summary;  // null: the host has none (404)
    std::string details;  // "-": the host has none
    Status::State state;
    int code;
    // Only a prefix, because text that varies, such as a parser's own message, may follow. An
    // empty one matches any text, so the rows with code 0 do not check the message.
    std::string message;  // a prefix of the status's text
  };
  // Nothing is fetched from this URL: the pipeline is made without automatic downloads, so the
  // check stops at UPDATE_AVAILABLE.
  const std::string depot = R"({"name": "app", "url": "http://127.0.0.1:1/app", "size": 1, "cipherSuite": ""})";
  // Rows follow the order of the check: codes 600 to 602 come from the summary, 700 to 703 from
  // the details, and 8 from a failed download of either. A row that fails in the summary has "-"
  // for its details, since the check does not get that far.
  const check_case cases[] = {
      {"no summary", nullptr, "-", Status::UPDATER_ERROR, 8, "Failed to download update summary!"},
      {"empty summary", "", "-", Status::UPDATER_ERROR, 600, "Update summary is empty!"},
      {"summary not JSON", "not json", "-", Status::UPDATER_ERROR, 601, "Exception while parsing update summary: "},
      {"summary without version", R"({"buildId": 1})", "-", Status::UPDATER_ERROR, 602,
       "Update summary is not valid!"},
      {"summary that is an array", "[1, 2]", "-", Status::UPDATER_ERROR, 602, "Update summary is not valid!"},
      {"build id as text", R"({"buildId": "200", "version": "2"})", "-", Status::UPDATER_ERROR, 602,
       "Update summary is not valid!"},
      {"negative build id", R"({"buildId": -5, "version": "2"})", "-", Status::UPDATER_ERROR, 602,
       "Update summary is not valid!"},
      {"no details", good_summary, "-", Status::UPDATER_ERROR, 8, "Failed to download update details!"},
      {"empty details", good_summary, "", Status::UPDATER_ERROR, 700, "Update summary is empty!"},
      {"details not JSON", good_summary, "{", Status::UPDATER_ERROR, 701, "Exception while parsing update details: "},
      {"details without version", good_summary, R"({"buildId": 200})", Status::UPDATER_ERROR, 702,
       "Update summary is not valid!"},
      {"depot without url", good_summary, details_with(R"({"name": "app", "size": 1, "cipherSuite": ""})"),
       Status::UPDATER_ERROR, 703, "Exception while unpacking update summary: "},
      {"size as text", good_summary,
       details_with(R"({"name": "app", "url": "u", "size": "1", "cipherSuite": ""})"), Status::UPDATER_ERROR, 703,
       "Exception while unpacking update summary: "},
      {"depot name with a path", good_summary,
       details_with(R"({"name": "../app", "url": "u", "size": 1, "cipherSuite": ""})"), Status::UPDATER_ERROR, 703,
       "Exception while unpacking update summary: "},
      {"mac that is no digest", good_summary,
       details_with(R"({"name": "app", "url": "u", "size": 1, "cipherSuite": "", "mac": "../../x"})"),
       Status::UPDATER_ERROR, 703, "Exception while unpacking update summary: "},
      {"dependency the build lacks", good_summary,
       details_with(R"({"name": "app", "url": "u", "size": 1, "cipherSuite": "", "required": true,
                        "dependsOn": ["nosuch"]})"),
       Status::UPDATER_ERROR, 703,
       "Exception while unpacking update summary: depot 'app' depends on 'nosuch', which the build does not have!"},
      {"depots waiting for each other", good_summary,
       details_with(R"({"name": "app", "url": "u", "size": 1, "cipherSuite": "", "dependsOn": ["lib"]},
                       {"name": "lib", "url": "u", "size": 1, "cipherSuite": "", "dependsOn": ["app"]})"),
       Status::UPDATER_ERROR, 703, "Exception while unpacking update summary: depot 'app' depends on itself!"},
      {"a new build with a depot", good_summary, details_with(depot), Status::UPDATE_AVAILABLE, 0, ""},
      {"a new build without depots", good_summary, R"({"buildId": 200, "version": "2.0.0", "branch": "main"})",
       Status::UPDATE_AVAILABLE, 0, ""},
  };
  for (const check_case& each : cases) {
    SCOPED_TRACE(each.name);
    // A new road for each row gives it its own machine folder, settings and pipeline. Neither an
    // error state, which refuses further checks, nor a stored NEXT build can carry over to the
    // next row.
    road test;
    const fs::path folder = test.channel().channel_folder();
    // These files are written by hand instead of by generate(), so the channel's folder has to be
    // made first.
    fs::create_directories(folder);
    if (each.summary != nullptr) WriteBytes((folder / "update.json").string(), each.summary);
    if (each.details != "-") WriteBytes((folder / "details.json").string(), each.details);
    // make() and not open(): open() reads the public key from the summary that generate() loads,
    // and without generate() that lookup throws.
    test.make(false);
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATER_ERROR, Status::UPDATE_AVAILABLE, Status::NO_UPDATES}));
    // One copy of the status, so that state, code and text are compared from the same moment.
    const status final = test.facade().get_status();
    EXPECT_EQ(final.state(), each.state);
    EXPECT_EQ(final.error_code(), each.code);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(final.error_message().rfind(each.message, 0), 0u) << final.error_message();
    // Taken from the recorder because wait_for() polls every 20 ms and can miss a state as brief
    // as this one.
    EXPECT_EQ(test.recorder().states().front(), Status::CHECKING_FOR_UPDATES);
    // A failed check never touches the stored NEXT build; a good one stores it.
    EXPECT_EQ(test.facade().get_next_depository().build_id(), each.code == 0 ? "200" : "");
    // A check is refused in the error state until the timer or a reset clears it.
    EXPECT_EQ(test.facade().check_now(), each.code == 0);
  }
}

// Build ids are not signed: no order between them can be trusted, so any id other than the
// installed one's, compared as text, is offered (an older one too: a revert, or a replay), and an
// id a host invented once does not hold back the builds after it.
TEST(UpdateCheck, AnyBuildOtherThanTheInstalledOneIsOfferedComparedAsText) {
  struct offer_case {
    const char* name;
    // Text and not a number, so that a row can install "0200", which equals 200 as a number but
    // not as text.
    const char* current;  // the installed build
    int summary;          // the offered build, in the summary
    // Kept apart from the summary's id so that the two answers can disagree, as in the last row.
    int details;          // and in the details
    Status::State state;
    bool details_asked;
  };
  // In the last row 300 differs from the installed 200, so the details are fetched; they name 200,
  // and the check still ends in NO_UPDATES. In the row before it the summary already names 200, so
  // the details are not requested at all.
  const offer_case cases[] = {
      {"older", "300", 200, 200, Status::UPDATE_AVAILABLE, true},
      {"newer after a forged largest id", "2147483647", 300, 300, Status::UPDATE_AVAILABLE, true},
      {"the same number in other text", "0200", 200, 200, Status::UPDATE_AVAILABLE, true},
      {"the installed one", "200", 200, 200, Status::NO_UPDATES, false},
      {"details naming the installed one", "200", 300, 200, Status::NO_UPDATES, true},
  };
  for (const offer_case& each : cases) {
    SCOPED_TRACE(each.name);
    road test;
    {
      // Plays an earlier installation on the same storage root. The block ends the storage
      // object's life before make() starts a pipeline there.
      pipeline_file_storage storage(test.storage_root(), vexo::pipeline::channel());
      storage.prepare();
      depository current;
      current.set_build_id(each.current);
      // A build becomes CURRENT only by way of NEXT here, so it is stored first and then promoted.
      // The promotion also leaves NEXT empty, which the NO_UPDATES rows rely on below.
      ASSERT_TRUE(storage.set_next_depository(current));
      ASSERT_TRUE(storage.promote_next());
    }
    const fs::path folder = test.channel().channel_folder();
    fs::create_directories(folder);
    // The id goes in without quotes, since a build id given as text would fail with code 602.
    WriteBytes((folder / "update.json").string(), R"({"buildId": )" + std::to_string(each.summary) +
                                                      R"(, "version": "x"})");
    WriteBytes((folder / "details.json").string(), R"({"buildId": )" + std::to_string(each.details) +
                                                       R"(, "version": "x", "branch": "main"})");
    test.make(false);
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATER_ERROR, Status::UPDATE_AVAILABLE, Status::NO_UPDATES}));
    const status final = test.facade().get_status();
    EXPECT_EQ(final.state(), each.state);
    EXPECT_EQ(final.error_code(), 0);
    if (each.state == Status::NO_UPDATES) {
      // The fixed text fits both NO_UPDATES rows because 200 is the id that matched in each;
      // "public" is the channel name that make() sets.
      EXPECT_EQ(final.error_message(), "The build (200) offered on this channel (public) is already installed.");
      EXPECT_EQ(test.facade().get_next_depository().build_id(), "");
    } else {
      EXPECT_EQ(test.facade().get_next_depository().build_id(), std::to_string(each.details));
    }
    // requested() cuts paths down to file names, so the count does not depend on the route or the
    // channel's folder.
    const auto asked = test.channel().requested();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "details.json"), each.details_asked ? 1 : 0);
  }
}

TEST(UpdateCheck, ABuildWithoutDepotsIsReadyAtOnceWhenDownloadsAreAutomatic) {
  road test;
  fs::create_directories(test.channel().channel_folder());
  WriteBytes((test.channel().channel_folder() / "update.json").string(), good_summary);
  WriteBytes((test.channel().channel_folder() / "details.json").string(),
             R"({"buildId": 200, "version": "2.0.0", "branch": "main"})");
  test.make(true);
  ASSERT_TRUE(test.facade().check_now());
  ASSERT_TRUE(test.wait_for({Status::UPDATE_READY, Status::UPDATER_ERROR}));
  // The whole sequence is compared: the build still passes through UPDATE_AVAILABLE, and with no
  // depots no other state comes between that and UPDATE_READY.
  EXPECT_EQ(test.recorder().states(),
            (std::vector<Status::State>{Status::CHECKING_FOR_UPDATES, Status::UPDATE_AVAILABLE, Status::UPDATE_READY}));
}

TEST(UpdateCheck, EncryptedDescriptionsOpenWithTheChannelsPassword) {
  struct password_case {
    const char* password;
    Status::State state;
    int code;
  };
  // The channel is always encrypted with "channel secret"; only the pipeline's password varies. A
  // wrong one ends in 601, the same code as a summary that is not JSON.
  const password_case cases[] = {{"channel secret", Status::UPDATE_AVAILABLE, 0}, {"wrong", Status::UPDATER_ERROR, 601}};
  for (const password_case& each : cases) {
    SCOPED_TRACE(each.password);
    road test;
    nlohmann::json plan = app_plan();
    plan["password"] = "channel secret";
    plan["encrypt_descriptions"] = true;
    test.channel().generate(plan);
    test.make(false);
    // Starts from the channel that make() configured, so its host and name are kept and only the
    // password is added. This has to happen before check_now().
    vexo::pipeline::channel configured = test.facade().get_channel();
    configured.set_password(each.password);
    test.facade().set_channel(configured);
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATER_ERROR, Status::UPDATE_AVAILABLE}));
    EXPECT_EQ(test.facade().get_status().state(), each.state);
    EXPECT_EQ(test.facade().get_status().error_code(), each.code);
    if (each.code == 0) {
      // The plan has a single depot, so index 0 is "app". Its mac matching the generator's record
      // shows that the details were decrypted too, not just the summary.
      EXPECT_EQ(test.facade().get_next_depository().depots(0).mac(), test.channel().mac("200", "app"));
    }
  }
}

TEST(UpdateCheck, TheBucketsHostGoesThroughTheCdnNamedInTheSettings) {
  struct host_case {
    const char* bucket;
    const char* cdn;
    std::vector<std::string> asked;  // the summary's paths up to the channel
  };
  // Asked for at "/files/pipeline/...", the summary goes to "/cdnok/files/pipeline/..." in the
  // first row. In the second the CDN is tried first and the bucket's own host after it, and the
  // check still succeeds.
  const host_case cases[] = {
      {"/files/", "/cdnok/files/", {"/cdnok/files/"}},
      {"/files/", "/cdn500/", {"/cdn500/", "/files/"}},
      {"", "", {"/files/"}},
      {"/files/", "", {"/files/"}},
  };
  for (const host_case& each : cases) {
    SCOPED_TRACE(std::string(each.bucket) + " -> " + each.cdn);
    road test;
    fs::create_directories(test.channel().channel_folder());
    WriteBytes((test.channel().channel_folder() / "update.json").string(), R"({"buildId": 200, "version": "2"})");
    WriteBytes((test.channel().channel_folder() / "details.json").string(),
               R"({"buildId": 200, "version": "2", "branch": "main"})");
    // Both settings are in place before make(), so the pipeline has them from its start.
    settings::current()->set_string("bucketHost", each.bucket);
    settings::current()->set_string("cdnHost", each.cdn);
    test.make(false);
    ASSERT_TRUE(test.facade().check_now());
    ASSERT_TRUE(test.wait_for({Status::UPDATE_AVAILABLE, Status::UPDATER_ERROR}));
    EXPECT_EQ(test.facade().get_status().state(), Status::UPDATE_AVAILABLE);
    std::vector<std::string> asked;
    for (const auto& request : test.channel().requests()) {
      const std::string path = request.at("path").get<std::string>();
      // Only requests for the summary count. Cutting at "pipeline/" leaves the host's part of the
      // path, and comparing the whole list checks the number and order of attempts as well.
      if (path.find("update.json") != std::string::npos) asked.push_back(path.substr(0, path.find("pipeline/")));
    }
    EXPECT_EQ(asked, each.asked);
  }
}

TEST(UpdateCheck, AnUnsupportedSystemIsRefusedOnlyWhileTheFeatureIsOn) {
  road test;
  fs::create_directories(test.channel().channel_folder());
  WriteBytes((test.channel().channel_folder() / "update.json").string(), good_summary);
  // Set before make(), so the pipeline runs on the unsupported version from the beginning.
  ASSERT_TRUE(winsys::set_os_version({6, 3, 0}, "", 0));
  test.make(false);
  EXPECT_FALSE(test.facade().is_os_supported());
  EXPECT_FALSE(test.facade().check_now());
  EXPECT_EQ(test.facade().get_status().state(), Status::UNSUPPORTED_OS_ERROR);
  // The refusal comes before any network access: the host has a good summary ready, yet nobody
  // asked for it.
  EXPECT_TRUE(test.channel().requested().empty());

  // The same facade changes its answer, so the flag is read at each call and not just when the
  // pipeline is made. The road's destructor destroys the flags, which keeps the change inside this
  // test.
  util::feature_flags::features::current()->set(util::feature_flags::drop_unsupported_os, false);
  EXPECT_TRUE(test.facade().is_os_supported());
  // Turning the feature off does not by itself clear the error state; the reset does, and the next
  // check can then be accepted. Only that acceptance is tested, as no details were written.
  test.facade().reset();
  EXPECT_TRUE(test.facade().check_now());
}

}  // namespace
}  // namespace vexo::pipeline::test
