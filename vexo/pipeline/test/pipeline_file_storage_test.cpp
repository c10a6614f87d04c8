// The pipeline storage on its files: JSON forms, lookups and their errors, compare-and-set of
// depot states, fix-ups after a restart, protected secrets and failed writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "FileTestUtil.h"
#include "pipeline_log.h"
#include "vexo/pipeline/pipeline_file_storage.h"
#include "vexo/pipeline/pipeline_file_storage_exception.h"
#include "vexo/pipeline/protected_secret.h"
#include "winsys/data_protection.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::LoggerMgr;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;
using vexo::protocol::updates::Depot;

// Checks the storage through its getters and through the files it writes: current.json and
// next.json for the depositories, pipeline.json for the channel, periodic_check.json for the
// timer's settings. Depositories enter as NEXT and become CURRENT through promote_next; after
// that, a depot's state changes by naming the state it is expected to have. Depositories are held
// in memory, so a test that edits their files has to reopen the storage to see the change, which
// also plays a service restart. The channel and the periodic check are read from their files when
// asked for.
channel default_channel() {
  channel value;
  value.set_name("live");
  value.set_pipeline_host("https://updates.example");
  value.set_password("default secret");
  return value;
}

depot make_depot(const std::string& name, Depot::State state, const std::string& key = "") {
  depot value;
  value.set_name(name);
  value.set_state(state);
  value.set_key(key);
  value.set_url("https://bucket/" + name);
  return value;
}

// The version follows from the build id: "42" gives "1.2.42". Depots keep the order of the vector,
// which the tests rely on when they index them by position.
depository make_depository(const std::string& build_id, std::vector<depot> depots) {
  depository value;
  value.set_build_id(build_id);
  value.set_version("1.2." + build_id);
  value.set_branch("main");
  for (depot& each : depots) *value.add_depots() = each;
  return value;
}

// Returns the message of the storage's own exception, or a fixed text when the call returns
// normally. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const pipeline_file_storage_exception& failure) {
    return failure.what();
  }
  return "(nothing thrown)";
}

class PipelineFileStorage : public ::testing::Test {
 protected:
  // Opens another storage on the same root with the same default channel. In storage_ = reopen()
  // the new one has read the files before the old one is destroyed.
  std::unique_ptr<pipeline_file_storage> reopen() {
    auto storage = std::make_unique<pipeline_file_storage>(root_.Path(), default_channel());
    storage->prepare();
    return storage;
  }

  // Has to stay before storage_, whose initializer calls reopen and needs the path.
  TempFolder root_;
  std::unique_ptr<pipeline_file_storage> storage_ = reopen();
};

TEST_F(PipelineFileStorage, EmptyRootAnswersEmptyDepositories) {
  // Both depositories are empty and so have the build id "", and the answer is CURRENT.
  EXPECT_EQ(storage_->get_usage(""), Depot::CURRENT);
  EXPECT_TRUE(storage_->get_depots("").empty());
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "");
  EXPECT_EQ(storage_->get_usage("7"), Depot::INVALID_USAGE);
  // A usage that is neither CURRENT nor NEXT throws, whereas an unknown build id makes get_usage
  // answer INVALID_USAGE.
  for (int usage : {0, 3}) {
    EXPECT_EQ(failure_of([&] { storage_->get_build_id(static_cast<depot_usage>(usage)); }),
              "Unsupported depository usage");
  }
  EXPECT_EQ(failure_of([&] { storage_->get_depot("b1", "d1"); }), "Unknown depository : b1");
  ASSERT_TRUE(storage_->set_next_depository(make_depository("b1", {make_depot("other", Depot::ABSENT)})));
  // The build is known now, so the lookup gets one step further and the error names the depot
  // instead of the build.
  EXPECT_EQ(failure_of([&] { storage_->get_depot("b1", "d1"); }), "d1 : unknown depot in b1");
  // An unknown depot throws here as well. The result false is kept for a state that does not match
  // and for a failed write.
  EXPECT_EQ(failure_of([&] { storage_->set_depot_state("b1", "d1", Depot::ABSENT, Depot::REQUESTED); }),
            "d1 : unknown depot in b1");
}

TEST_F(PipelineFileStorage, WritesSortedJsonWithEveryFieldAndReadsItBack) {
  depot core = make_depot("core", Depot::PRESENT);
  core.set_cipher_suite("id-aes128-GCM");
  core.add_depends_on("base");
  core.add_files("a.exe");
  // Larger than 32 bits can hold. Protobuf's JSON form writes 64-bit integers as strings, hence
  // the quoted number expected below.
  core.set_size(1234567890123);
  core.set_required(true);
  depot optional = make_depot("extra", Depot::ABSENT);
  ASSERT_TRUE(storage_->set_next_depository(make_depository("42", {core, optional})));
  ASSERT_TRUE(storage_->promote_next());

  const std::string text = ReadBytes(root_ / "current.json");
  EXPECT_EQ(text.back(), '}') << "no line end after the closing brace";
  const nlohmann::json stored = nlohmann::json::parse(text);
  // nlohmann::json keeps object keys sorted, so dumping the parsed text gives the same bytes only
  // if the file was sorted and indented that way.
  EXPECT_EQ(text, stored.dump(2)) << "keys in byte order, two spaces";
  EXPECT_EQ(stored["buildId"], "42");
  const nlohmann::json& first = stored["depots"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cipherSuite", "dependsOn", "files", "iv", "key", "localFolder", "mac",
                                            "name", "required", "size", "state", "url"}));
  EXPECT_EQ(first["size"], "1234567890123");
  EXPECT_EQ(first["state"], "PRESENT");
  // Fields at their default value are written too, so a reader finds each key in each depot.
  EXPECT_EQ(stored["depots"][1]["size"], "0");
  EXPECT_EQ(stored["depots"][1]["required"], false);
  // Promotion leaves an emptied depository in next.json and does not delete the file.
  EXPECT_EQ(nlohmann::json::parse(ReadBytes(root_ / "next.json")), nlohmann::json::parse(R"({
    "branch": "", "buildId": "", "depots": [], "version": ""})"));

  const auto again = reopen();
  // Comparing the serialized messages covers all their fields at once, also those not named above.
  EXPECT_EQ(again->get_depository(Depot::CURRENT).SerializeAsString(),
            storage_->get_depository(Depot::CURRENT).SerializeAsString());
  EXPECT_EQ(again->get_depository_info(Depot::CURRENT).version(), "1.2.42");
}

TEST_F(PipelineFileStorage, DepotStatesChangeOnlyByCompareAndSet) {
  ASSERT_TRUE(storage_->set_next_depository(
      make_depository("5", {make_depot("a", Depot::REQUESTED), make_depot("b", Depot::DOWNLOADING)})));
  const std::string before = ReadBytes(root_ / "next.json");
  // Depot "a" is REQUESTED and not DOWNLOADING, so the call is refused and the file keeps its
  // bytes.
  EXPECT_FALSE(storage_->set_depot_state("5", "a", Depot::DOWNLOADING, Depot::DOWNLOADED));
  EXPECT_EQ(ReadBytes(root_ / "next.json"), before);
  EXPECT_TRUE(storage_->set_depot_state("5", "b", Depot::DOWNLOADING, Depot::DOWNLOADED));
  EXPECT_EQ(nlohmann::json::parse(ReadBytes(root_ / "next.json"))["depots"][1]["state"], "DOWNLOADED");
  EXPECT_EQ(storage_->get_depot_state("5", "b"), Depot::DOWNLOADED);

  const auto infos = storage_->get_depot_infos_by_state("5", Depot::DOWNLOADED, false);
  ASSERT_EQ(infos.depot_size(), 1);
  EXPECT_EQ(infos.depot(0).name(), "b");
  EXPECT_EQ(infos.depot(0).build_id(), "5");

  Depot::DownloadContext context;
  context.set_build_id("5");
  context.set_depot_name("a");
  context.set_local_folder("/depots/5/a");
  context.add_files("x");
  context.add_files("y");
  // update_depot takes the local folder and the files from the context but not the url; the last
  // check of this test still finds the url of make_depot, read back from the file.
  context.set_url("not stored");
  ASSERT_TRUE(storage_->update_depot(context));
  const Depot::Info detailed = storage_->get_depot_info("5", "a", true);
  EXPECT_EQ(detailed.local_folder(), "/depots/5/a");
  EXPECT_EQ(detailed.files_size(), 2);
  // The last argument asks for the details: without it the info comes back with no files, though
  // two are stored.
  EXPECT_EQ(storage_->get_depot_info("5", "a", false).files_size(), 0);
  EXPECT_EQ(reopen()->get_depot("5", "a").url(), "https://bucket/a");
}

// Racing writers: of many threads moving the same depot out of the same state, one wins.
TEST_F(PipelineFileStorage, OneOfRacingWritersWins) {
  ASSERT_TRUE(storage_->set_next_depository(make_depository("9", {make_depot("a", Depot::REQUESTED)})));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The first thread to get through moves the depot to DOWNLOADING; the other seven then find
      // a state other than REQUESTED and get false.
      if (storage_->set_depot_state("9", "a", Depot::REQUESTED, Depot::DOWNLOADING)) ++winners;
      // Reads in between the writes, so that readers and writers overlap too.
      storage_->get_depots("9");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(PipelineFileStorage, FixupsAfterRestart) {
  ASSERT_TRUE(storage_->set_next_depository(
      make_depository("3", {make_depot("verifying", Depot::VERIFYING), make_depot("present", Depot::PRESENT),
                            make_depot("locked", Depot::LOCKED), make_depot("odd", Depot::ABSENT)})));
  std::string text = ReadBytes(root_ / "next.json");
  // The last "ABSENT" in the text belongs to the last depot, "odd". The length 8 is the word's six
  // letters and its two quotes, so the replacement keeps the JSON valid.
  const std::size_t at = text.rfind("\"ABSENT\"");
  text.replace(at, 8, "\"MELTING\"");
  WriteBytes(root_ / "next.json", text);

  // Made before the reopening, so that errors logged while the file is read are caught as well as
  // those of the fix-up.
  test::pipeline_log log;
  storage_ = reopen();
  storage_->fixup_depot_states(Depot::NEXT);
  storage_->fixup_depot_states(Depot::CURRENT);
  const auto depots = storage_->get_depots("3");
  // Verification does not survive a restart, so the depot goes back to REQUESTED. PRESENT and
  // LOCKED stay as they are, and a state that cannot be read becomes ABSENT.
  EXPECT_EQ(depots[0].state(), Depot::REQUESTED);
  EXPECT_EQ(depots[1].state(), Depot::PRESENT);
  EXPECT_EQ(depots[2].state(), Depot::LOCKED);
  EXPECT_EQ(depots[3].state(), Depot::ABSENT);
  EXPECT_EQ(log.messages(LoggerMgr::Error),
            (std::vector<std::string>{"Unknown depot state!!!!\n", "Depot state is INVALID!!!\n"}));
  EXPECT_NE(ReadBytes(root_ / "next.json").find("MELTING"), std::string::npos) << "fix-ups stay in memory";
}

TEST_F(PipelineFileStorage, SecretsAreStoredProtectedAndReadInClear) {
  ASSERT_TRUE(storage_->set_next_depository(make_depository("1", {make_depot("a", Depot::ABSENT, "00112233aabb")})));
  ASSERT_TRUE(storage_->set_channel_configuration(default_channel()));
  for (const char* file : {"next.json", "pipeline.json"}) {
    const std::string text = ReadBytes(root_ / file);
    EXPECT_EQ(text.find("00112233aabb"), std::string::npos) << file;
    EXPECT_EQ(text.find("default secret"), std::string::npos) << file;
    EXPECT_NE(text.find("protected:"), std::string::npos) << file;
    // The mask 077 covers the permission bits of group and others, none of which may be set: 0600
    // passes, 0640 does not.
    EXPECT_EQ(ostrel::util::test::ModeOf(root_ / file) & 077, 0u) << file;
  }
  // A new storage has only the file to read from, so this shows that the protected key can be
  // opened again.
  EXPECT_EQ(reopen()->get_depot("1", "a").key(), "00112233aabb");
  EXPECT_EQ(storage_->get_channel_configuration().password(), "default secret");

  // Written in clear by hand: read as it is, protected on the next write.
  WriteBytes(root_ / "pipeline.json", R"({"currentChannel": {"name": "beta", "password": "hunter2"}})");
  channel read = storage_->get_channel_configuration();
  EXPECT_EQ(read.password(), "hunter2");
  EXPECT_EQ(read.pipeline_host(), "") << "the stored channel replaces the defaults whole";
  ASSERT_TRUE(storage_->set_channel_configuration(read));
  EXPECT_EQ(ReadBytes(root_ / "pipeline.json").find("hunter2"), std::string::npos);
  EXPECT_EQ(storage_->get_channel_configuration().password(), "hunter2");

  // Another machine's key: the secret cannot be opened and becomes empty.
  ASSERT_EQ(::unlink(winsys::machine_key_file().c_str()), 0);
  // The depository is read anew without the key file. A secret that cannot be opened gives an
  // empty string and no exception, so callers have to expect an empty key.
  EXPECT_EQ(reopen()->get_depot("1", "a").key(), "");
  EXPECT_EQ(storage_->get_channel_configuration().password(), "");
  // The prefix marks the value as protected, so when the rest cannot be opened the result is empty
  // and not the stored text.
  EXPECT_EQ(unprotect_secret("protected:***"), "");
}

TEST_F(PipelineFileStorage, ChannelAndPeriodicCheckFilesFallBackToDefaults) {
  const struct {
    std::string text;
    std::string name;
  } channels[] = {
      {"", "live"},
      {"{}", "live"},
      {"[1]", "live"},
      {"not json", "live"},
      {R"({"currentChannel": 5})", "live"},
      {R"({"currentChannel": {"name": "beta"}, "other": 1})", "beta"},
      {R"({"currentChannel": {"pipeline_host": "h", "name": "snake"}})", "snake"},
  };
  // No reopening between the rows, since the channel is read from its file at each call. Text that
  // is no JSON object, or holds no object under currentChannel, gives the default channel; an
  // unknown key beside it does no harm.
  for (const auto& each : channels) {
    WriteBytes(root_ / "pipeline.json", each.text);
    EXPECT_EQ(storage_->get_channel_configuration().name(), each.name) << each.text;
  }

  // No periodic_check.json exists yet, so these are the built-in defaults.
  periodic_check check = storage_->get_periodic_check_configuration();
  EXPECT_TRUE(check.check_periodically());
  EXPECT_TRUE(check.download_automatically());
  WriteBytes(root_ / "periodic_check.json", R"({"intervalInSeconds": 60})");
  check = storage_->get_periodic_check_configuration();
  // A field missing from the file takes protobuf's default, false for a bool, and not the
  // storage's own default of true.
  EXPECT_FALSE(check.check_periodically()) << "the stored message replaces the defaults";
  EXPECT_EQ(check.interval_in_seconds(), 60u);

  check.set_next_check_due_date("2021-06-24T18:30:05");
  ASSERT_TRUE(storage_->set_periodic_check_configuration(check));
  const std::string text = ReadBytes(root_ / "periodic_check.json");
  EXPECT_LT(text.find("checkPeriodically"), text.find("intervalInSeconds"));
  // This file is not sorted as the depository files are: in byte order downloadAutomatically would
  // come before nextCheckDueDate.
  EXPECT_LT(text.find("nextCheckDueDate"), text.find("downloadAutomatically"));
  EXPECT_EQ(storage_->get_periodic_check_configuration().next_check_due_date(), "2021-06-24T18:30:05");
}

// Files of an earlier service named the channel a build came from: they still read, of any
// type, and the key goes with the next write.
TEST_F(PipelineFileStorage, AChannelKeyOfEarlierFilesIsReadPastAndDropped) {
  // Each value is raw JSON, giving the key a string, a number and a null in turn.
  for (const char* value : {R"("public")", "7", "null"}) {
    WriteBytes(root_ / "current.json", std::string(R"({"buildId": "4", "depots": [{"name": "a", "state": "ABSENT"}],
                                                       "offeredOnChannel": )") + value + "}");
    const auto again = reopen();
    EXPECT_EQ(again->get_build_id(Depot::CURRENT), "4") << value;
    // Reading alone does not rewrite the file; a state change is used here to cause the write that
    // drops the key.
    ASSERT_TRUE(again->set_depot_state("4", "a", Depot::ABSENT, Depot::REQUESTED));
    const nlohmann::json written = nlohmann::json::parse(ReadBytes(root_ / "current.json"));
    EXPECT_EQ(written["buildId"], "4");
    EXPECT_FALSE(written.contains("offeredOnChannel")) << value;
  }
}

// A failed write is reported and changes nothing: memory and file stay as they were.
TEST_F(PipelineFileStorage, FailedWritesAreReportedAndChangeNothing) {
  ASSERT_TRUE(storage_->set_next_depository(make_depository("8", {make_depot("a", Depot::DOWNLOADING)})));
  const std::string before = ReadBytes(root_ / "next.json");
  // The storage root turns into a plain file meanwhile: nothing can be written below it, also
  // not by root.
  const std::string away = root_.Path() + ".away";
  ASSERT_EQ(::rename(root_.Path().c_str(), away.c_str()), 0);
  WriteBytes(root_.Path(), "in the way");
  test::pipeline_log log;
  // The expected state matches, so false comes from the failed write alone. The new state must not
  // be left in memory, or a retry with the same expected state would be refused.
  EXPECT_FALSE(storage_->set_depot_state("8", "a", Depot::DOWNLOADING, Depot::DOWNLOADED));
  EXPECT_EQ(storage_->get_depot_state("8", "a"), Depot::DOWNLOADING);
  // Promotion changes both depositories, so both are checked: 8 has to stay NEXT, and CURRENT has
  // to stay empty.
  EXPECT_FALSE(storage_->promote_next());
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "8");
  EXPECT_EQ(storage_->get_build_id(Depot::CURRENT), "");
  EXPECT_FALSE(storage_->clear_depository(Depot::NEXT));
  EXPECT_EQ(storage_->get_build_id(Depot::NEXT), "8");
  EXPECT_FALSE(storage_->set_channel_configuration(default_channel()));
  EXPECT_FALSE(storage_->set_periodic_check_configuration(periodic_check()));
  // The plain file has to go first, as a directory cannot be renamed onto a file. Putting the root
  // back also lets the untouched next.json be compared.
  ASSERT_EQ(::unlink(root_.Path().c_str()), 0);
  ASSERT_EQ(::rename(away.c_str(), root_.Path().c_str()), 0);
  EXPECT_EQ(ReadBytes(root_ / "next.json"), before);
  EXPECT_TRUE(log.contains(LoggerMgr::Error, "Failed to store pipeline configuration to '" + (root_ / "next.json") +
                                                 "'!\n"));
  EXPECT_TRUE(log.contains(LoggerMgr::Error,
                           "Failed to store pipeline periodic info to '" + (root_ / "periodic_check.json") + "'\n"));
}

}  // namespace
}  // namespace vexo::pipeline
