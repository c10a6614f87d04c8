#pragma once
// What a module logs under its subsystem ("util" unless named), recorded for a test's scope (the
// foundation's recording sink in the process-wide logger), and the messages of one level. One
// test thread at a time.

#include <algorithm>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"

namespace vexo::util::test {

class util_log : public ostrel::util::test::GlobalSink {
 public:
  // level: the most verbose level the process-wide logger lets through meanwhile.
  explicit util_log(ostrel::util::ui32 level = ostrel::util::LoggerMgr::Info, const char* subsystem = "util")
      : GlobalSink(subsystem) {
    ostrel::util::GlobalLoggerMgr::Instance().Reset(level, ostrel::util::LoggerMgr::All, 0, false,
                                                    "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  }

  // The messages written so far at the level.
  std::vector<std::string> messages(ostrel::util::ui32 level) {
    std::vector<std::string> found;
    for (const auto& record : Written()) {
      if (record.level == level) found.push_back(record.message);
    }
    return found;
  }

  // Whether the message was written at the level.
  bool contains(ostrel::util::ui32 level, const std::string& message) {
    const std::vector<std::string> found = messages(level);
    return std::find(found.begin(), found.end(), message) != found.end();
  }
};

}  // namespace vexo::util::test
