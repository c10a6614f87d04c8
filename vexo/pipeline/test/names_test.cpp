// Names from the update description that may become paths: only the plain forms pass.

#include <gtest/gtest.h>

#include "vexo/pipeline/names.h"

namespace vexo::pipeline {
namespace {

// Runs one table of strings through the three name checks, so each row states its verdict from all
// of them: digits alone pass as depot name and build id, 64 hex digits as depot name and MAC.
TEST(Names, OnlyPlainFormsPass) {
  const std::string mac(64, 'a');
  // The row with the explicit length 3 holds '1', a NUL and '2'. Without the length the string
  // would end at the NUL and pass as the build id 1.
  const struct {
    std::string text;
    bool depot_name, build_id, is_a_mac;
  } cases[] = {
      {"core", true, false, false},
      {"Audio_Drivers2", true, false, false},
      {"12345", true, true, false},
      {mac, true, false, true},
      {"0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd", true, false, true},
      {"", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"a\\b", false, false, false},
      {"a.b", false, false, false},
      {"a b", false, false, false},
      {"-1", false, false, false},
      {"12 ", false, false, false},
      {std::string("1\0002", 3), false, false, false},
      {"caf\xc3\xa9", false, false, false},
      {mac + "a", true, false, false},
      {mac.substr(1) + "g", true, false, false},
      {mac.substr(1) + "/", false, false, false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(is_depot_name(each.text), each.depot_name) << each.text;
    EXPECT_EQ(is_build_id(each.text), each.build_id) << each.text;
    EXPECT_EQ(is_mac(each.text), each.is_a_mac) << each.text;
  }
}

}  // namespace
}  // namespace vexo::pipeline
