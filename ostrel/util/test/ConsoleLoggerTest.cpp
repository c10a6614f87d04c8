/*
 * Logs through a ConsoleLogger while gtest captures the stream, then compares the exact text that
 * came out. One test also records the levels for which a colour was asked.
 */
#include "ostrel/util/ConsoleLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace {

// The list belongs to the test and is declared before the logger, so it outlives the scheme that
// writes to it.
struct RecordingScheme : ConsoleLogger::ColorScheme {
  explicit RecordingScheme(std::vector<ui32>& asked_) : asked(asked_) {}
  ui16 GetColor(ui32 level) override {
    asked.push_back(level);
    return 0;
  }
  std::vector<ui32>& asked;
};

TEST(ConsoleLoggerTest, PrintsHeaderAndMessageOnItsStreamInOrder) {
  std::vector<ui32> asked;
  RefCounted::SharedPtr<ConsoleLogger> logger(new ConsoleLogger(
      StdErr, std::make_unique<RecordingScheme>(asked), LoggerMgr::Warning));
  ::testing::internal::CaptureStderr();
  logger->Log("s", LoggerMgr::Error, "E ", "first\n");
  logger->Log("s", LoggerMgr::Info, "I ", "too verbose\n");
  // Header and message are both empty: no text comes out and no colour is asked for, so four calls
  // leave two levels in asked.
  logger->Log("s", LoggerMgr::Warning, "", "");
  logger->Log("s", LoggerMgr::Warning, "W ", "%s second\n");
  // Flushed while the capture is still on.
  logger->Flush(TimeSpec::Zero);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "E first\nW %s second\n");
  EXPECT_EQ(asked, (std::vector<ui32>{LoggerMgr::Error, LoggerMgr::Warning}));
}

TEST(ConsoleLoggerTest, WithoutSchemeOnStandardOutput) {
  RefCounted::SharedPtr<ConsoleLogger> logger(
      new ConsoleLogger(StdOut, nullptr, LoggerMgr::Development));
  ::testing::internal::CaptureStdout();
  logger->Log("s", LoggerMgr::Development, "D ", "plain\n");
  logger->Flush(TimeSpec::Zero);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "D plain\n");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
