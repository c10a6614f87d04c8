#pragma once
// Helpers of the decoder's tests: the reference tool xdelta3 run on files in a temporary folder
// (the foundation's fixture), generated inputs, a small writer of hand-made deltas, and decoding
// through vcdiff::patch with everything in memory. One test thread uses each object.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "FileTestUtil.h"
#include "vcdiff/decoder.h"

namespace vcdiff {

// Results by name in test messages.
inline void PrintTo(result value, std::ostream* out) { *out << to_string(value); }

namespace test {

using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;

// xdelta3 -e with `flags` from source (none when empty) to target; the delta's bytes.
std::string xdelta3_encode(const TempDir& dir, const std::string& flags, const std::string* source,
                           const std::string& target);

// What a decoder made of a delta.
struct decoded {
  bool ok = false;
  std::string bytes;
  result code = result::need_input;  // the error when not ok
  std::string message;
  std::size_t source_reads = 0;  // blocks of the source read
};

// xdelta3 -d of `delta` against `source` (none when null).
decoded xdelta3_decode(const TempDir& dir, const std::string* source, const std::string& delta);

// vcdiff::patch with the source, the delta and the target in memory.
decoded decode(const std::string& source, const std::string& delta, const options& limits = options(),
               std::size_t chunk_size = 16384);

// Bytes from a fixed generator: random ones, or text-like ones that compress.
std::string random_bytes(std::size_t size, std::uint32_t seed);
std::string text_bytes(std::size_t size, std::uint32_t seed);
// `source` with a few replaced, inserted and deleted stretches every `every` bytes or so.
std::string edited(const std::string& source, std::size_t every, std::uint32_t seed);
// `source` cut into pieces of `piece` bytes, put back in a shuffled order.
std::string shuffled(const std::string& source, std::size_t piece, std::uint32_t seed);

// Hand-made deltas.
std::string integer(std::uint64_t value);  // VCDIFF's base-128 form

struct window_spec {
  std::uint8_t indicator = 0;  // source 1, target 2, Adler-32 4
  std::uint64_t segment_size = 0;
  std::uint64_t segment_position = 0;
  std::uint64_t target_size = 0;
  std::uint8_t delta_indicator = 0;
  std::string data;
  std::string inst;
  std::string addr;
  std::uint32_t adler32 = 0;  // written when the indicator asks for it
};

std::string file_header(std::uint8_t indicator = 0, const std::string& extra = "");
std::string window(const window_spec& spec);
std::uint32_t adler32_of(const std::string& bytes);

}  // namespace test
}  // namespace vcdiff
