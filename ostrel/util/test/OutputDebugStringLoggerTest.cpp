/*
 * Checks what OutputDebugStringLogger writes to standard error for accepted, too verbose, empty
 * and ill-formed entries.
 */
#include "ostrel/util/OutputDebugStringLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/util/LoggerMgr.h"

namespace ostrel {
namespace util {
namespace {

TEST(OutputDebugStringLoggerTest, WritesEachEntryAsOneStringOnStandardError) {
  RefCounted::SharedPtr<OutputDebugStringLogger> logger(
      new OutputDebugStringLogger(LoggerMgr::Info));
  ::testing::internal::CaptureStderr();
  logger->Log("s", LoggerMgr::Info, "H ", "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  logger->Log("s", LoggerMgr::Debug, "H ", "too verbose\n");
  logger->Log("s", LoggerMgr::Error, "", "");
  // Ill-formed bytes are replaced, not rejected.
  logger->Log("s", LoggerMgr::Error, "", "bad \xff byte\n");
  // Debug lies beyond the logger's Info level and the empty entry adds nothing, so two lines
  // remain; the byte ff has become U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "H caf\xc3\xa9 \xf0\x9f\x98\x80\nbad \xef\xbf\xbd byte\n");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
