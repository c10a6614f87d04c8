// Digest strings against sha256sum, and the djb2 hash's vectors.

#include <gtest/gtest.h>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "vexo/util/digest.h"

namespace vexo::util {
namespace {

using ostrel::util::test::RunCommand;
using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;

// Checks the digest functions against independent answers: the sha256sum command run on a
// temporary file holding the same bytes, and fixed strings. Both the in-memory and the file form
// must give the command's result, and a path that cannot be read must give an empty string.
std::string sha256sum_of(const std::string& path) {
  const auto result = RunCommand("sha256sum '" + path + "'");
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, 64);
}

// The bytes are the same on every run, so a mismatch can be reproduced. The unsigned state simply
// wraps on overflow.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

TEST(Sha256, TextsAndFilesOfSeveralSizesMatchSha256sum) {
  TempDir dir;
  // 63, 64 and 65 straddle SHA-256's 64-byte block.
  for (const std::size_t size : {0, 1, 63, 64, 65, 2047, 2048, 2049, 0x1FFFF, 0x20000, 0x20001, (1 << 20) + 7}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "data";
    const std::string bytes = pattern(size);
    WriteBytes(path, bytes);
    const std::string expected = sha256sum_of(path);
    EXPECT_EQ(sha256_hex(bytes), expected);
    EXPECT_EQ(sha256_hex_file(path), expected);
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FilesThatCannotBeReadHaveNoDigest) {
  TempDir dir;
  EXPECT_EQ(sha256_hex_file(dir / "missing"), "");
  EXPECT_EQ(sha256_hex_file(dir.Path()), "") << "a folder";
  // This process's memory at address 0 cannot be read: no digest of part of a file.
  EXPECT_EQ(sha256_hex_file("/proc/self/mem"), "");
}

TEST(Djb2, KnownValues) {
  struct djb2_case {
    std::string text;
    const char* hex;
  };
  // Each step is hash * 33 ^ byte, starting from 5381 (hex 1505): "a" gives 2b5c4, "ab" 596e26 and
  // "abc" b873285.
  const djb2_case cases[] = {
      {"", "1505"},
      {"abc", "b873285"},
      {"\xE9", "fffffffffffd4a4c"},  // the byte's sign spreads into the hash
  };
  for (const djb2_case& c : cases) EXPECT_EQ(djb2_hex(c.text), c.hex) << c.text;
}

}  // namespace
}  // namespace vexo::util
