// The pipeline facade as the installer and the service make it: the stored depositories read at
// construction, lookups by build id, promotion, the status rules of compare-and-set, channel and
// periodic-check settings, and the reporting handler's forwarding.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "vexo/configuration/paths.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/pipeline/pipeline_file_storage.h"
#include "vexo/pipeline/pipeline_file_storage_exception.h"
#include "vexo/pipeline/reporting_handler.h"

namespace vexo::pipeline {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::test::TempFolder;
using vexo::protocol::updates::Depot;
using vexo::protocol::updates::Status;

// Runs the facade over real storage files and checks it through its getters, the folders on disk
// or a second facade. The facade reads the stored depositories in its constructor, so store_builds
// has to run before one is made. Each stored build holds a single PRESENT depot named core, which
// the lookups then find by build id and name. Reporting goes the other way: the handler formats
// nothing itself but passes level, transaction, format and arguments to the front given as its
// template argument.
depository build(const std::string& build_id, const std::string& version) {
  depository value;
  value.set_build_id(build_id);
  value.set_version(version);
  value.set_branch("main");
  depot* core = value.add_depots();
  core->set_name("core");
  core->set_state(Depot::PRESENT);
  core->set_url("https://bucket/core");
  return value;
}

// Stores CURRENT 100 and NEXT 200 under the root, as an earlier run of the service would have.
void store_builds(const fs::path& root) {
  pipeline_file_storage storage(root, channel());
  storage.prepare();
  ASSERT_TRUE(storage.set_next_depository(build("100", "1.0.0")));
  // Builds enter as NEXT only, so 100 has to be promoted to CURRENT before 200 can take the place
  // of NEXT.
  ASSERT_TRUE(storage.promote_next());
  ASSERT_TRUE(storage.set_next_depository(build("200", "2.0.0")));
}

// A stand-in for the crash-reporting front: records what reaches it.
struct recording_front {
  // Static because the handler is given the front as a type and not as an object. The list
  // outlives each test, so a test that compares it has to clear it first.
  static std::vector<std::string> events;
  static void simple_event_va(int level, const char* transaction, const char* format, va_list args) {
    // vsnprintf cuts longer texts at 255 characters and still ends them with a NUL.
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    events.push_back(std::to_string(level) + " " + transaction + " " + text);
  }
};
std::vector<std::string> recording_front::events;

TEST(PipelineFacade, TheInstallersFacadeReadsTheStoredBuildsOfTheDefaultRoot) {
  TempFolder machine;
  const fs::path root = configuration::paths::updater_storage_directory();
  store_builds(root);
  auto handler = std::make_shared<reporting_handler<recording_front, int>>();
  pipeline facade(handler);

  EXPECT_EQ(facade.get_status().state(), Status::NO_UPDATES);
  EXPECT_EQ(facade.get_current_depository().build_id(), "100");
  EXPECT_EQ(facade.get_next_depository().build_id(), "200");
  EXPECT_EQ(facade.get_depository("100").version(), "1.0.0");
  EXPECT_EQ(facade.get_depository("200").version(), "2.0.0");
  EXPECT_EQ(facade.get_depot("200", "core").url(), "https://bucket/core");
  // Written out instead of EXPECT_THROW because the message is checked too. The promotion test
  // expects the same lookup failure as a pipeline_file_storage_exception.
  try {
    facade.get_depository("300");
    ADD_FAILURE() << "an unknown build id was found";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Unknown depository : 300");
  }
}

TEST(PipelineFacade, PromotionRemovesTheOldBuildsFilesAndStoresNextAsCurrent) {
  TempFolder machine;
  const fs::path root = configuration::paths::updater_storage_directory();
  store_builds(root);
  // Depot files lie under depots/<build id>/<depot name>, so removing the old build means removing
  // the one folder depots/100.
  fs::create_directories(root / "depots" / "100" / "core");
  ostrel::util::test::WriteBytes((root / "depots" / "100" / "core" / "a.txt").string(), "old");
  fs::create_directories(root / "depots" / "200" / "core");
  {
    // An empty weak_ptr stands for no reporting handler: promotion has to work without one.
    pipeline facade(std::weak_ptr<ireporting_handler>{});
    facade.promote_build();
    EXPECT_EQ(facade.get_current_depository().build_id(), "200");
    EXPECT_TRUE(facade.get_next_depository().build_id().empty());
  }
  EXPECT_FALSE(fs::exists(root / "depots" / "100"));
  EXPECT_TRUE(fs::exists(root / "depots" / "200" / "core"));
  // Stored at once: another facade sees the promoted build.
  pipeline later(std::weak_ptr<ireporting_handler>{});
  EXPECT_EQ(later.get_current_depository().build_id(), "200");
  // After the promotion, build 100 is neither CURRENT nor NEXT, so its id is as unknown as one
  // that was never stored.
  EXPECT_THROW(later.get_depository("100"), pipeline_file_storage_exception);
}

TEST(PipelineFacade, PromotionWithoutACurrentBuildStillPromotes) {
  TempFolder machine;
  const fs::path root = configuration::paths::updater_storage_directory();
  {
    // The scope ends this storage before the facade opens the same files.
    pipeline_file_storage storage(root, channel());
    storage.prepare();
    ASSERT_TRUE(storage.set_next_depository(build("200", "2.0.0")));
  }
  pipeline facade(std::weak_ptr<ireporting_handler>{});
  // CURRENT has an empty build id here, so there is no old build whose files could be removed, and
  // NEXT still has to move up.
  facade.promote_build();
  EXPECT_EQ(facade.get_current_depository().build_id(), "200");
}

TEST(PipelineFacade, OptionsWithARootThatDoesNotExistUseTheUpdaterStorageFolder) {
  TempFolder machine;
  const fs::path root = configuration::paths::updater_storage_directory();
  store_builds(root);
  pipeline_options options;
  options.root = machine.Path() + "/nowhere";
  pipeline facade(options);
  EXPECT_EQ(facade.get_current_depository().build_id(), "100");
  EXPECT_TRUE(fs::exists(root / "cache"));
  // The missing root is passed over and not created; the cache folder appears under the fallback
  // root instead.
  EXPECT_FALSE(fs::exists(options.root));
}

TEST(PipelineFacade, CompareAndSetStateChangesOnlyFromTheExpectedState) {
  TempFolder machine;
  pipeline facade(std::weak_ptr<ireporting_handler>{});
  std::vector<Status::State> seen;
  facade.set_status_callback([&](const status& now) { seen.push_back(now.state()); });
  struct step {
    Status::State expected;
    Status::State state;
    bool changed;
  };
  // The rows build on each other and their order matters. A new facade is at NO_UPDATES, so the
  // first row is refused. The next two move it to UPDATE_READY and UPDATE_INSTALLING, and the last
  // repeats the third, refused now because the state has already moved on.
  const step steps[] = {
      {Status::UPDATE_READY, Status::UPDATE_INSTALLING, false},
      {Status::NO_UPDATES, Status::UPDATE_READY, true},
      {Status::UPDATE_READY, Status::UPDATE_INSTALLING, true},
      {Status::UPDATE_READY, Status::UPDATE_INSTALLING, false},
  };
  for (const step& each : steps) {
    EXPECT_EQ(facade.compare_and_set_state(each.expected, each.state), each.changed)
        << Status::State_Name(each.expected) << " -> " << Status::State_Name(each.state);
  }
  // Refused steps do not reach the callback. The list is read without waiting, so the callback has
  // to have run by the time compare_and_set_state returns.
  EXPECT_EQ(seen, (std::vector<Status::State>{Status::UPDATE_READY, Status::UPDATE_INSTALLING}));
  EXPECT_EQ(facade.get_status().state(), Status::UPDATE_INSTALLING);
}

TEST(PipelineFacade, ChannelKeepsTheStoredHostWhenNoneIsGivenAndPurgeRestoresTheDefaults) {
  TempFolder machine;
  pipeline facade(std::weak_ptr<ireporting_handler>{});
  channel first;
  first.set_pipeline_host("https://one.example");
  first.set_name("beta");
  facade.set_channel(first);
  channel second;
  second.set_name("alpha");
  second.set_password("secret");
  // The second channel leaves the host unset, which keeps the first one's host, while its name and
  // password take effect.
  facade.set_channel(second);
  EXPECT_EQ(facade.get_channel().pipeline_host(), "https://one.example");
  EXPECT_EQ(facade.get_channel().name(), "alpha");
  EXPECT_EQ(facade.get_channel().password(), "secret");

  periodic_check settings = facade.get_periodic_check();
  settings.set_download_automatically(false);
  settings.set_interval_in_seconds(60);
  facade.set_periodic_check(settings);
  EXPECT_FALSE(facade.get_periodic_check().download_automatically());

  facade.purge();
  facade.stop();
  EXPECT_EQ(facade.get_channel().name(), "public");
  EXPECT_TRUE(facade.get_channel().password().empty());
  // Only the scheme is checked, so the default host can change without touching this test.
  EXPECT_EQ(facade.get_channel().pipeline_host().rfind("https://", 0), 0u);
  EXPECT_TRUE(facade.get_periodic_check().download_automatically());
  EXPECT_EQ(facade.get_periodic_check().interval_in_seconds(), 86400u);
}

TEST(PipelineFacade, TheReportingHandlerForwardsFormattedEventsWithTheFrontsLevels) {
  recording_front::events.clear();
  auto handler = std::make_shared<reporting_handler<recording_front, int>>();
  // Called through the interface, as the pipeline does it, so the variable arguments have to
  // survive the virtual call. Info events arrive with level 0 and errors with level 2.
  ireporting_handler& sink = *handler;
  sink.info_event("depot_download_job", "SHA of downloaded depot does not match the MAC (Depot: %s)", "core");
  sink.error_event("pipeline", "failed to remove local depot folder: %s", "/x");
  EXPECT_EQ(recording_front::events,
            (std::vector<std::string>{"0 depot_download_job SHA of downloaded depot does not match the MAC (Depot: core)",
                                      "2 pipeline failed to remove local depot folder: /x"}));
}

}  // namespace
}  // namespace vexo::pipeline
