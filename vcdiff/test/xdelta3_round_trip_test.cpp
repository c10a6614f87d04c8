// Deltas made by Debian's xdelta3 decode to the same bytes with this decoder as with xdelta3 -d,
// whatever the secondary compression, header options, window sizes and inputs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "fixture.h"

namespace vcdiff {
namespace test {
namespace {

// An absent source differs from an empty one: with has_source false, xdelta3 gets no source at
// all, while empty_source passes it an empty string.
struct inputs {
  bool has_source = true;
  std::string source;
  std::string target;
};

// The inputs come from a function, so the larger ones, up to 20 MiB, are built only when their
// test runs. Both tests call it separately, and its fixed seeds keep the inputs repeatable.
struct round_trip_case {
  const char* name;
  const char* flags;
  std::function<inputs()> make;
};

void PrintTo(const round_trip_case& which, std::ostream* out) { *out << which.name; }

inputs of(std::string source, std::string target, bool has_source = true) {
  inputs in;
  in.has_source = has_source;
  in.source = std::move(source);
  in.target = std::move(target);
  return in;
}

inputs edited_text(std::size_t size) {
  std::string source = text_bytes(size, 1);
  // The source is passed as a copy, not moved, because edited() reads it in the same call and the
  // order of evaluation of arguments is not fixed.
  return of(source, edited(source, 4096, 2));
}

inputs edited_random(std::size_t size) {
  std::string source = random_bytes(size, 3);
  return of(source, edited(source, 8192, 4));
}

inputs identical(std::uint32_t seed) {
  const std::string bytes = random_bytes(500000, seed);
  return of(bytes, bytes);
}

const round_trip_case kCases[] = {
    {"lzma", "-S lzma", [] { return edited_text(300000); }},
    {"none", "-S none", [] { return edited_text(300000); }},
    {"lzma_without_app_header_and_checksum", "-S lzma -A -n", [] { return edited_text(300000); }},
    {"none_without_app_header", "-S none -A", [] { return edited_random(300000); }},
    {"none_without_checksum", "-S none -n", [] { return edited_random(300000); }},
    {"default_secondary", "", [] { return edited_text(300000); }},
    {"small_windows_lzma", "-W 16384 -S lzma", [] { return edited_text(1 << 20); }},
    {"small_windows_none", "-W 16384 -S none -A -n", [] { return edited_random(1 << 20); }},
    {"several_large_windows", "-S lzma", [] { return edited_random(20 << 20); }},
    {"moved_blocks", "-W 16384 -S lzma", [] {
       const std::string source = random_bytes(1 << 20, 5);
       return of(source, shuffled(source, 4096, 6));
     }},
    {"source_shorter_than_a_block", "-W 16384", [] {
       const std::string source = random_bytes(5000, 7);
       std::string target;
       // The pieces overlap in the source, and substr clips them at its end: piece 3 has all 4000
       // bytes, piece 4 starts at 1200 and has 3800, and piece 11 starts at 3300 and has 1700.
       // Together they exceed two windows of 16384.
       for (int i = 0; i < 12; ++i) target += source.substr(i * 300, 4000) + text_bytes(100, i);
       return of(source, target);
     }},
    {"empty_source", "-S lzma", [] { return of("", text_bytes(100000, 8)); }},
    {"empty_target", "-S lzma", [] { return of(text_bytes(100000, 9), ""); }},
    {"both_empty", "-S none", [] { return of("", ""); }},
    {"identical", "-S lzma", [] { return identical(10); }},
    {"identical_small_windows", "-W 16384 -S none -A -n", [] { return identical(11); }},
    {"no_source", "-W 16384 -S lzma", [] { return of("", text_bytes(200000, 12), false); }},
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, DecodesAsXdelta3Does) {
  TempDir dir;
  const inputs in = GetParam().make();
  const std::string* source = in.has_source ? &in.source : nullptr;
  const std::string delta = xdelta3_encode(dir, GetParam().flags, source, in.target);
  const decoded reference = xdelta3_decode(dir, source, delta);
  ASSERT_TRUE(reference.ok);
  // Checks the reference against the original target first, so that a fault in the encoding or in
  // the tool's run is not taken for one in this decoder.
  ASSERT_EQ(reference.bytes, in.target);

  const decoded ours = decode(in.source, delta);
  ASSERT_TRUE(ours.ok) << ours.message;
  // Compares inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of binary
  // data.
  EXPECT_TRUE(ours.bytes == reference.bytes) << "sizes " << ours.bytes.size() << " and " << reference.bytes.size();
}

// The same delta, driven in odd chunk, block and cache sizes, so that every step resumes after
// running out of input or waiting for a block, and blocks are given up and read again.
TEST_P(RoundTrip, DecodesInAnyChunkAndBlockSize) {
  TempDir dir;
  const inputs in = GetParam().make();
  const std::string delta = xdelta3_encode(dir, GetParam().flags, in.has_source ? &in.source : nullptr, in.target);
  struct driving {
    std::size_t chunk;
    std::uint32_t block;
    std::uint32_t cache;
  };
  // The caches hold at most 3584 bytes, 4 KiB and 2 MiB of source, each far less than the 20 MiB
  // of several_large_windows. The one-byte chunks go with the 7-byte blocks, so input and source
  // both arrive in tiny pieces.
  for (const driving drive : {driving{1, 7, 512}, driving{7, 4096, 1}, driving{65536, 1 << 20, 2}}) {
    options limits;
    limits.block_size = drive.block;
    limits.cache_blocks = drive.cache;
    const decoded ours = decode(in.source, delta, limits, drive.chunk);
    const std::string driven = "chunk " + std::to_string(drive.chunk) + ", block " + std::to_string(drive.block) +
                               ", cache " + std::to_string(drive.cache);
    // A failed decode ends the test here, while wrong bytes below still let the remaining drivings
    // run.
    ASSERT_TRUE(ours.ok) << ours.message << " (" << driven << ")";
    EXPECT_TRUE(ours.bytes == in.target) << driven;
  }
}

// GoogleTest needs unique names of letters, digits and underscores here, so the flags cannot serve
// as names.
INSTANTIATE_TEST_SUITE_P(Xdelta3, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<round_trip_case>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace vcdiff
