#pragma once
// What the pipeline logs under "pipeline", recorded for a test's scope (every level by default).

#include "util_log.h"

namespace vexo::pipeline::test {

class pipeline_log : public util::test::util_log {
 public:
  explicit pipeline_log(ostrel::util::ui32 level = ostrel::util::LoggerMgr::Development)
      : util_log(level, "pipeline") {}
};

}  // namespace vexo::pipeline::test
