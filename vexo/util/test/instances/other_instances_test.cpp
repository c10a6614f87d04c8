// Other instances of the running program are ended; the running one survives. An executable of
// its own, because the call ends every other process of the same program, and ctest runs the
// cases of one test program side by side.

#include <gtest/gtest.h>

#include "sleepers.h"
#include "vexo/util/platform/processes.h"

namespace vexo::util::platform {
namespace {

TEST(OtherInstances, AreEndedAndTheRunningOneSurvives) {
  ostrel::util::test::TempDir folder;
  const std::string own_name =
      get_process_image_path(get_current_process_id()).filename().string();
  sleepers twin(folder, own_name, 1);
  kill_other_instances();
  EXPECT_EQ(twin.ended_by(static_cast<pid_t>(twin.ids()[0])), 15);
}

}  // namespace
}  // namespace vexo::util::platform
