// Loggers and sinks: lines reach a live sink unchanged, are dropped once it is gone, and the
// process-logger sink maps line types to levels and admits only what the level lets through.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util_log.h"
#include "vexo/util/logging/klog_sink.h"
#include "vexo/util/logging/logger.h"

namespace vexo::util::logging {
namespace {

using ostrel::util::LoggerMgr;

// Keeps each line with its type in arrival order, so a test can compare the whole sequence. The
// tests read lines directly without the mutex, which holds only while no other thread is logging.
class recording_sink : public sink_interface {
 public:
  void log_message(std::int32_t type, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex);
    lines.emplace_back(type, text);
  }

  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::string>> lines;
};

TEST(Logger, HandsLinesToTheLiveSinkAndDropsThemAfterwards) {
  logger log;
  // Nothing is queued for a later sink: this line is missing from the list compared below.
  log.log(error, "before any sink\n");
  EXPECT_FALSE(log.enabled(info));

  auto sink = std::make_shared<recording_sink>();
  log.set_sink(sink);
  EXPECT_TRUE(log.enabled(info));
  log.log(error, "broken\n");
  log.log("plain\n");
  // A line logged without a type arrives as type 0, while error arrives as 2.
  EXPECT_EQ(sink->lines, (std::vector<std::pair<std::int32_t, std::string>>{{2, "broken\n"}, {0, "plain\n"}}));

  // The logger must not keep the sink alive. The test held the only owning pointer, so the watch
  // expires as soon as that is reset.
  std::weak_ptr<recording_sink> watch = sink;
  sink.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(log.enabled(error));
  log.log(error, "after the sink went\n");  // dropped, nothing fails
}

TEST(Logger, AnEmptySinkLeavesTheLoggerWithout) {
  logger log;
  auto sink = std::make_shared<recording_sink>();
  log.set_sink(sink);
  // The recording sink is still alive here, so its empty list shows that the empty pointer
  // detached it, not that it expired.
  log.set_sink(std::weak_ptr<sink_interface>());
  log.log(error, "dropped\n");
  EXPECT_TRUE(sink->lines.empty());
}

TEST(Logger, SinkMayBeReplacedWhileOtherThreadsLog) {
  logger log;
  auto first = std::make_shared<recording_sink>();
  auto second = std::make_shared<recording_sink>();
  log.set_sink(first);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) log.log(warning, "line\n");
  });
  // Even rounds install second and odd rounds first. Both stay owned by the test throughout, so no
  // line may be dropped for want of a live sink, and each of the 2000 must land in exactly one of
  // them.
  for (int i = 0; i < 200; ++i) log.set_sink(i % 2 == 0 ? second : first);
  // Joined before the lists are read, since the sizes are taken without the sinks' mutex.
  writer.join();
  EXPECT_EQ(first->lines.size() + second->lines.size(), 2000u);
}

TEST(KlogSink, WritesEachTypeAtItsLevelUnderTheChannel) {
  test::util_log recorder(LoggerMgr::Info);
  ostrel::util::test::GlobalSink router_channel("router");
  klog_sink sink("router");
  EXPECT_EQ(sink.channel(), "router");

  struct type_case {
    std::int32_t type;
    ostrel::util::ui32 level;  // 0: nothing written
  };
  // Types outside the three known ones, here 7 and -1, count as disabled and write nothing, even
  // at the most permissive level used in these tests.
  const type_case cases[] = {{info, LoggerMgr::Info}, {warning, LoggerMgr::Warning}, {error, LoggerMgr::Error}, {7, 0}, {-1, 0}};
  for (const type_case& c : cases) {
    EXPECT_EQ(sink.is_enabled(c.type), c.level != 0) << c.type;
    // Were the text used as a format, %s would ask for an argument that is not there.
    sink.log_message(c.type, "type " + std::to_string(c.type) + " 100%s\n");
  }
  std::vector<std::pair<ostrel::util::ui32, std::string>> written;
  for (const auto& record : router_channel.Written()) written.emplace_back(record.level, record.message);
  EXPECT_EQ(written, (std::vector<std::pair<ostrel::util::ui32, std::string>>{
                         {LoggerMgr::Info, "type 0 100%s\n"}, {LoggerMgr::Warning, "type 1 100%s\n"}, {LoggerMgr::Error, "type 2 100%s\n"}}))
      << "the text is an argument, never a format";
}

TEST(KlogSink, WritesNothingAboveTheManagersLevel) {
  test::util_log recorder(LoggerMgr::Warning);
  ostrel::util::test::GlobalSink router_channel("router");
  klog_sink sink("router");
  EXPECT_FALSE(sink.is_enabled(info));
  EXPECT_TRUE(sink.is_enabled(warning));
  // Sent without asking is_enabled() first: log_message() has to apply the level by itself.
  sink.log_message(info, "quiet\n");
  sink.log_message(warning, "heard\n");
  const auto written = router_channel.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].message, "heard\n");
}

}  // namespace
}  // namespace vexo::util::logging
