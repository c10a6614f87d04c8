// Truncated and corrupted deltas made by xdelta3: this decoder fails wherever xdelta3 -d fails,
// and where xdelta3 -d still succeeds (a cut between windows, a changed file name or a changed
// byte of data that nothing checks) it gives the same bytes. Never a crash (ASan), never a hang.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace vcdiff {
namespace test {
namespace {

struct damage_case {
  const char* name;
  const char* flags;
};

void PrintTo(const damage_case& which, std::ostream* out) { *out << which.name; }

const damage_case kCases[] = {
    {"lzma", "-W 16384 -S lzma"},
    {"none", "-W 16384 -S none"},
    {"none_without_checksum", "-W 16384 -S none -A -n"},
};

class DamagedDelta : public ::testing::TestWithParam<damage_case> {
 protected:
  void SetUp() override {
    source_ = text_bytes(40000, 21);
    target_ = edited(source_, 3000, 22);
    delta_ = xdelta3_encode(dir_, GetParam().flags, &source_, target_);
  }

  // Positions to damage: every byte of the headers at the start, then a spread over the rest.
  std::vector<std::size_t> positions() const {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < delta_.size(); i += i < 48 ? 1 : 1 + delta_.size() / 100) at.push_back(i);
    return at;
  }

  void expect_like_xdelta3(const std::string& delta, const std::string& what) {
    const decoded reference = xdelta3_decode(dir_, &source_, delta);
    const decoded ours = decode(source_, delta);
    if (!reference.ok) {
      EXPECT_FALSE(ours.ok) << what << ": xdelta3 -d refuses it, we decoded " << ours.bytes.size() << " bytes";
    } else {
      EXPECT_TRUE(ours.ok) << what << ": xdelta3 -d decodes it, we failed: " << ours.message;
      EXPECT_TRUE(ours.bytes == reference.bytes) << what;
    }
  }

  TempDir dir_;
  std::string source_;
  std::string target_;
  std::string delta_;
};

TEST_P(DamagedDelta, CutShortFailsUnlessCutBetweenWindows) {
  for (std::size_t size : positions()) {
    expect_like_xdelta3(delta_.substr(0, size), "cut to " + std::to_string(size) + " bytes");
  }
}

TEST_P(DamagedDelta, ChangedByteFailsOrDecodesAsXdelta3Does) {
  static const unsigned char kFlips[] = {0x01, 0x80, 0xFF, 0x10};
  for (std::size_t at : positions()) {
    const unsigned char flip = kFlips[at % 4];
    std::string delta = delta_;
    delta[at] = static_cast<char>(delta[at] ^ flip);
    expect_like_xdelta3(delta, "byte " + std::to_string(at) + " xor " + std::to_string(flip));
  }
}

INSTANTIATE_TEST_SUITE_P(Xdelta3, DamagedDelta, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<damage_case>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace vcdiff
