// Deltas whose copies keep returning to the same places of the source read each block of it
// about once, however often the copies go back: the decoder keeps the blocks it was given.
// Made by Debian's xdelta3 with its default settings, as the update host makes them.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "fixture.h"

namespace vcdiff {
namespace test {
namespace {

struct shape_case {
  const char* name;
  std::function<std::string(std::string& source)> make;  // fills the source, returns the target
};

void PrintTo(const shape_case& which, std::ostream* out) { *out << which.name; }

// 1 MB of three letters with 170 edits of 1 to 8 bytes: xdelta3 finds only short matches, most
// of them early in the source, so that its copies jump between a few blocks tens of thousands
// of times.
std::string scattered_edits(std::string& source) {
  source = random_bytes(1000000, 21);
  for (char& c : source) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 3);
  std::string target = source;
  std::mt19937 generator(22);
  for (int edit = 0; edit < 170; ++edit) {
    const std::size_t at = generator() % (target.size() - 8);
    for (std::size_t i = 0, count = 1 + generator() % 8; i < count; ++i) target[at + i] = static_cast<char>(generator());
  }
  return target;
}

// 4 KiB pieces of 1 MiB moved about: four copies from each block of the source, far apart.
std::string moved_pieces(std::string& source) {
  source = random_bytes(1 << 20, 23);
  return shuffled(source, 4096, 24);
}

const shape_case kShapes[] = {
    {"scattered_edits", scattered_edits},
    {"moved_pieces", moved_pieces},
};

class SourceReads : public ::testing::TestWithParam<shape_case> {};

TEST_P(SourceReads, AtMostTwiceTheOutput) {
  TempDir dir;
  std::string source;
  const std::string target = GetParam().make(source);
  const std::string delta = xdelta3_encode(dir, "-S lzma", &source, target);
  const options limits;
  const decoded ours = decode(source, delta, limits);
  ASSERT_TRUE(ours.ok) << ours.message;
  ASSERT_TRUE(ours.bytes == target);
  const double read = double(ours.source_reads) * limits.block_size;
  EXPECT_LE(read / double(target.size()), 2.0) << ours.source_reads << " blocks of the source read";
}

INSTANTIATE_TEST_SUITE_P(Xdelta3, SourceReads, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<shape_case>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace vcdiff
