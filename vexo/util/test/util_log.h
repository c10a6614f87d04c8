#pragma once
// What the module logs under "util", recorded for a test's scope (the foundation's recording
// sink in the process-wide logger), and the messages of one level. One test thread at a time.

#include <string>
#include <vector>

#include "LoggerTestUtil.h"

namespace vexo::util::test {

class util_log : public ostrel::util::test::GlobalSink {
 public:
  // level: the most verbose level the process-wide logger lets through meanwhile.
  explicit util_log(ostrel::util::ui32 level = ostrel::util::LoggerMgr::Info) : GlobalSink("util") {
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
};

}  // namespace vexo::util::test
