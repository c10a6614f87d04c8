#include <google/protobuf/wrappers.pb.h>

#include "driver_registry_fixture.h"
#include "vexo/protocol/audio.pb.h"

namespace vexo::driver_registry::test {
namespace {

TEST_F(DriverRegistryTest, RoutesAnswerWithTheirVerbsOnly) {
  const auto refused = send(Message::GET, "/driver_registry/equalizer", nullptr);
  EXPECT_EQ(refused->result_code(), Result::INVALID_ARG);
}

}  // namespace
}  // namespace vexo::driver_registry::test
