// Logging set-up: which sinks each channel gets for each flag combination and logging file, and
// the process logger, log folder and file that start-up leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "logging/log_routes.h"
#include "ostrel/util/TimeSpec.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/logging/setup_logging.h"

namespace vexo::util::logging {
namespace {

using ostrel::util::GlobalLoggerMgr;
using ostrel::util::LoggerMgr;
using ostrel::util::RefCounted;
using ostrel::util::test::MakeRecorder;
using ostrel::util::test::NamesIn;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::RecordingLogger;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// Which sinks received an entry: C console, c its warning-only twin, F file.
class routes {
 public:
  // The manager and the recorders are members, so all of them exist before the sinks are attached
  // here.
  routes(bool to_file, const std::optional<std::string>& logging_json) {
    attach_sinks(manager_, {console_fixed_, console_, file_}, to_file, logging_json);
  }

  // Logs one entry and returns a letter for each time a sink received it. A sink attached twice
  // shows twice, as in "CcFF".
  std::string sinks_of(const char* channel, ostrel::util::ui32 level) {
    // The counts, letters and sinks are matched by position, so these three arrays must keep the
    // same order: console, fixed console, file. It is not the order in which attach_sinks takes
    // them.
    const std::size_t before[] = {console_->Mark(), console_fixed_->Mark(), file_->Mark()};
    manager_.Log(channel, level, "", "entry\n");
    std::string got;
    const char names[] = "CcF";
    const RecordingLogger* sinks[] = {console_.Get(), console_fixed_.Get(), file_.Get()};
    for (int i = 0; i < 3; ++i) got.append(sinks[i]->Mark() - before[i], names[i]);
    return got;
  }

 private:
  LoggerMgr manager_{LoggerMgr::Development, LoggerMgr::All, true, "routes", 0, 0};
  // This recorder takes warnings and above, which is why a debug entry on "router" reaches no sink
  // without a file while a warning gives "c".
  RefCounted::SharedPtr<RecordingLogger> console_fixed_ = MakeRecorder(LoggerMgr::Warning);
  RefCounted::SharedPtr<RecordingLogger> console_ = MakeRecorder(LoggerMgr::Development);
  RefCounted::SharedPtr<RecordingLogger> file_ = MakeRecorder(LoggerMgr::Development);
};

TEST(LogRoutes, ChannelsGetTheirSinksForEachFileFlagAndLoggingFile) {
  struct route_case {
    bool to_file;
    std::optional<std::string> logging_json;
    const char* channel;
    ostrel::util::ui32 level;
    const char* sinks;
  };
  // No logging file at all, which differs from the empty string below: that is a file without
  // content, and a bad one.
  const std::optional<std::string> none;
  const std::string pipeline = R"({"console": ["pipeline"], "other": 1})";
  // The console member may be one name, a list, an object whose values are names, or null. A
  // number in its place, or one inside the list, spoils the whole file, so "router" is not routed
  // even where it is listed. Text after a zero byte is ignored, while a trailing // note makes the
  // file bad; the explicit length carries the string past its zero.
  const route_case cases[] = {
      {false, none, "pipeline", LoggerMgr::Debug, "C"},
      {true, none, "pipeline", LoggerMgr::Debug, "CF"},
      {false, none, "router", LoggerMgr::Debug, ""},
      {false, none, "router", LoggerMgr::Warning, "c"},
      {true, none, "router", LoggerMgr::Debug, "F"},
      {true, none, "provider_applications", LoggerMgr::Error, "cF"},
      {true, pipeline, "pipeline", LoggerMgr::Development, "CF"},
      {true, pipeline, "other", LoggerMgr::Info, "CF"},
      // Named and fixed: both sets, so warnings show twice.
      {true, std::string(R"({"console": "router"})"), "router", LoggerMgr::Warning, "CcFF"},
      {false, std::string(R"({"console": {"a": "router"}})"), "router", LoggerMgr::Debug, "C"},
      {false, std::string(R"({"console": null})"), "router", LoggerMgr::Debug, ""},
      {false, std::string("{\"console\": [\"router\"]}\0garbage", 30), "router", LoggerMgr::Debug, "C"},
      // A bad logging file leaves every channel on the default routes.
      {false, std::string(""), "router", LoggerMgr::Debug, ""},
      {false, std::string("{"), "pipeline", LoggerMgr::Debug, "C"},
      {false, std::string(R"(["router"])"), "router", LoggerMgr::Warning, "c"},
      {false, std::string(R"({"console": ["router", 5]})"), "router", LoggerMgr::Debug, ""},
      {false, std::string(R"({"console": 5})"), "router", LoggerMgr::Debug, ""},
      {false, std::string(R"({"console": ["router"]} // note)"), "router", LoggerMgr::Debug, ""},
  };
  for (const route_case& c : cases) {
    // A new manager for each case, as routes attached for one would add to those of the next.
    routes r(c.to_file, c.logging_json);
    EXPECT_EQ(r.sinks_of(c.channel, c.level), c.sinks)
        << (c.logging_json ? *c.logging_json : "(no file)") << " " << c.channel << " " << c.level << " " << c.to_file;
  }
}

class SetupLogging : public ::testing::Test {
 protected:
  SetupLogging() {
    // A logger left by an earlier test would be kept by setup_logging, and the flags of this test
    // would then have no effect.
    GlobalLoggerMgr::DestroyInstance();
    feature_flags::features::create();
  }
  ~SetupLogging() override { feature_flags::features::destroy(); }

  // Flags have to be set before setup_logging is called, since the tests look at what that call
  // leaves behind.
  void enable(const char* flag) { feature_flags::features::current()->set(flag, true); }
  // The drive letter is a plain folder under the temporary root. The last part contains the two
  // names that the tests pass to setup_logging.
  std::string folder() const { return root / "C/Windows/Temp/com.vexo.kelda.updater.logs"; }

  TempFolder root;
};

TEST_F(SetupLogging, WithoutFlagsOnlyErrorsAndNothingWritten) {
  setup_logging("kelda", "updater");
  EXPECT_EQ(GlobalLoggerMgr::Instance().GetLevel(), LoggerMgr::Error);
  EXPECT_EQ(GlobalLoggerMgr::Instance().GetDecorations(), 0x75Eu);
  // With logging off, not even the folder is made.
  EXPECT_FALSE(ostrel::util::test::Exists(folder()));
}

// Each entry reaches standard error once, and no line names a log file that is never made.
TEST_F(SetupLogging, LoggingWithoutFileMakesAnEmptyPrivateFolder) {
  enable(feature_flags::logging_enabled);
  ::testing::internal::CaptureStderr();
  // Standard error is captured before this call, so lines that the set-up itself prints are caught
  // too.
  setup_logging("kelda", "updater");
  EXPECT_EQ(GlobalLoggerMgr::Instance().GetLevel(), LoggerMgr::Development);
  // One entry for each console route: "pipeline" goes to the full console even at debug level, and
  // "router" gets through only as a warning.
  OSTREL_UTIL_LOG_DEBUG("pipeline", "to the console\n");
  OSTREL_UTIL_LOG_WARNING("router", "router warning\n");
  // Flushed before the capture is read, so that no entry still on its way is missed.
  GlobalLoggerMgr::Instance().Flush(ostrel::util::TimeSpec::Infinite);
  const std::string console = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"to the console\n", "router warning\n"}) {
    const std::size_t first = console.find(line);
    EXPECT_NE(first, std::string::npos) << line << " in\n" << console;
    // When the line is absent, first + 1 wraps round to 0 and the search again finds nothing, so a
    // missing line is reported once and not also as a duplicate.
    EXPECT_EQ(console.find(line, first + 1), std::string::npos) << line << " twice in\n" << console;
  }
  EXPECT_EQ(console.find("Logging to"), std::string::npos) << console;
  EXPECT_TRUE(NamesIn(folder()).empty());
  struct stat info {};
  // lstat does not follow links, so a link in the folder's place would be judged by its own mode.
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly read,
  // write and enter for the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SetupLogging, TheFileGetsEveryLevelOfEveryChannel) {
  enable(feature_flags::logging_enabled);
  enable(feature_flags::logging_to_file_enabled);
  // A malformed logging file is reported and start-up goes on.
  boost::filesystem::create_directories(root / "C/ProgramData/Vexo");
  WriteBytes(root / "C/ProgramData/Vexo/logging.json", "{\"console\": [");
  setup_logging("kelda", "updater");
  // A debug entry on "router" has no console route, so it can be found only if the file takes
  // every channel.
  OSTREL_UTIL_LOG_DEBUG("router", "router detail\n");
  OSTREL_UTIL_LOG_DEVELOPMENT("pipeline", "pipeline detail\n");
  GlobalLoggerMgr::Instance().Flush(ostrel::util::TimeSpec::Infinite);

  const auto names = NamesIn(folder());
  // Fatal, because the next line reads the first name and an empty set has none.
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  // <yyyymmdd>T<hhmmss>-updater-<pid>.log
  const std::string tail = "-updater-" + std::to_string(::getpid()) + ".log";
  // Does not check the length itself; from + count must lie within the name.
  const auto digits = [&name](std::size_t from, std::size_t count) {
    return std::all_of(name.begin() + from, name.begin() + from + count,
                       [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  // The size is compared first, so the digit checks never run past a short name. The stamp takes 8
  // + 1 + 6 = 15 characters, and the rest must equal the tail.
  EXPECT_TRUE(name.size() == 15 + tail.size() && digits(0, 8) && name[8] == 'T' && digits(9, 6) &&
              name.compare(15, std::string::npos, tail) == 0)
      << name;
  const std::string text = ReadBytes(folder() + "/" + name);
  // The complaint about the logging file must be in the log file too, although that file's routes
  // are what the set-up was still working out.
  for (const char* expected : {"router detail\n", "pipeline detail\n", "Ignoring the logging file: ",
                               "Logging to: "}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
  struct stat info {};
  ASSERT_EQ(::lstat((folder() + "/" + name).c_str(), &info), 0);
  // The log is readable and writable by its owner only, apart from the protection its folder
  // gives.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SetupLogging, AnExistingLoggerIsKept) {
  // Made before the set-up, with a level and decorations that differ from those the set-up chooses
  // in the tests above.
  GlobalLoggerMgr::CreateInstance(LoggerMgr::Info, LoggerMgr::All, false, "kept", -1, 0xFFFFFFFFu);
  enable(feature_flags::logging_enabled);
  setup_logging("kelda", "updater");
  // With logging enabled the set-up would choose the Development level, so finding Info shows that
  // it left the logger alone.
  EXPECT_EQ(GlobalLoggerMgr::Instance().GetLevel(), LoggerMgr::Info);
  EXPECT_EQ(GlobalLoggerMgr::Instance().GetDecorations(), static_cast<ostrel::util::ui32>(LoggerMgr::All));
}

}  // namespace
}  // namespace vexo::util::logging
