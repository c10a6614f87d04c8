// Random UUIDs: the text form, version and variant as Python's uuid module reads them, and no
// repeats.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "RunCommand.h"
#include "vexo/util/uuid.h"

namespace vexo::util {
namespace {

TEST(RandomUuid, TextFormIsVersionFourLowerCase) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = random_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, and 32 digits plus 4
    // dashes make 36.
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) continue;
      EXPECT_TRUE((id[at] >= '0' && id[at] <= '9') || (id[at] >= 'a' && id[at] <= 'f')) << id;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant's top bits 10 leave 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(RandomUuid, PythonReadsVersionFourOfTheStandardVariant) {
  std::string args;
  // The leading space separates the first id from the script's closing quote in the shell command.
  for (int i = 0; i < 8; ++i) args += " " + random_uuid();
  const auto result = ostrel::util::test::RunCommand(
      "python3 -c 'import sys, uuid\n"
      "for t in sys.argv[1:]:\n"
      "  u = uuid.UUID(t); print(u.version, u.variant == uuid.RFC_4122, str(u) == t)'" + args);
  ASSERT_EQ(result.status, 0);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "4 True True\n";
  EXPECT_EQ(result.out, expected);
}

TEST(RandomUuid, DoesNotRepeat) {
  std::set<std::string> seen;
  // insert reports false in second when the id is already in the set.
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(random_uuid()).second);
}

}  // namespace
}  // namespace vexo::util
