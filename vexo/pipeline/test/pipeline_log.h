#pragma once
// What the pipeline logs under "pipeline", recorded for a test's scope, and the messages of one
// level. One test thread at a time.

#include <string>
#include <vector>

#include "LoggerTestUtil.h"

namespace vexo::pipeline::test {

class pipeline_log : public ostrel::util::test::GlobalSink {
 public:
  explicit pipeline_log(ostrel::util::ui32 level = ostrel::util::LoggerMgr::Development) : GlobalSink("pipeline") {
    ostrel::util::GlobalLoggerMgr::Instance().Reset(level, ostrel::util::LoggerMgr::All, 0, false,
                                                    "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  }

  std::vector<std::string> messages(ostrel::util::ui32 level) {
    std::vector<std::string> found;
    for (const auto& record : Written()) {
      if (record.level == level) found.push_back(record.message);
    }
    return found;
  }

  bool contains(ostrel::util::ui32 level, const std::string& message) {
    for (const std::string& each : messages(level)) {
      if (each == message) return true;
    }
    return false;
  }
};

}  // namespace vexo::pipeline::test
