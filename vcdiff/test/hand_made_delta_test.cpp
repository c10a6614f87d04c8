// Hand-made deltas for what xdelta3 never writes: windows that copy from earlier target, every
// kind of malformed header, section and instruction, deltas that would exceed the limits, and
// checksums. Instruction codes are those of the default code table.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"

namespace vcdiff {
namespace test {
namespace {

// Codes of the default code table.
constexpr char kRun = 0;                                      // size follows
// Adds of 1 to 17 bytes have the codes 2 to 18, so add(2) is 3. A size of 18 would give 19, the
// first copy code, so longer adds must use add(0) with the size after it.
char add(int size) { return static_cast<char>(1 + size); }   // 0: size follows
// Each address mode takes 16 codes, the first for a size that follows and the others for sizes 4
// to 18: copy(kHere, 8) is 19 + 16 + 5 = 40. A size of 3 must not be passed, because it gives the
// same code as 0.
char copy(int mode, int size) {                               // 0: size follows
  return static_cast<char>(19 + 16 * mode + (size == 0 ? 0 : size - 3));
}
// A kSelf address counts from the start of the segment, with the window's own output following on
// after it; a kHere address counts back from the current position in that joined space.
constexpr int kSelf = 0;
constexpr int kHere = 1;

// Each digit stands at the offset it names, so an expected text such as "5678" shows directly that
// bytes 5 to 8 were copied.
const std::string kSource = "0123456789";
// The count constructor is needed because a string made from the literal "\0" would be empty. kBad
// reads this constant while it is initialised, so it must stay above that table.
const std::string kNoSegment(1, '\0');  // a window or delta indicator of 0

std::string one_window(const window_spec& spec) { return file_header() + window(spec); }

// One add takes all of data and fills the target exactly, so a case that changes a single field
// breaks just that agreement. Writing the size after the code works for any length.
window_spec adds(const std::string& bytes) {
  window_spec spec;
  spec.target_size = bytes.size();
  spec.data = bytes;
  spec.inst = std::string(1, add(0)) + integer(bytes.size());
  return spec;
}

// The position is an offset in the source, but the addresses in addr are relative to the segment:
// position 5 with address 0 reads source byte 5.
window_spec from_source(std::uint64_t size, std::uint64_t position, const std::string& inst,
                        const std::string& addr, std::uint64_t target_size) {
  window_spec spec;
  spec.indicator = 1;
  spec.segment_size = size;
  spec.segment_position = position;
  spec.target_size = target_size;
  spec.inst = inst;
  spec.addr = addr;
  return spec;
}

// Only the indicator differs from a source window, which makes position an offset in the target of
// the earlier windows. After "abcdefgh", from_target(3, 4, 1, 2) takes the segment "efg" and
// copies "fg" from address 1.
window_spec from_target(std::uint64_t size, std::uint64_t position, std::uint64_t address,
                        std::uint64_t target_size) {
  window_spec spec = from_source(size, position, std::string(1, copy(kSelf, 0)) + integer(target_size),
                                 integer(address), target_size);
  spec.indicator = 2;
  return spec;
}

// The delta of one window made from `spec` changed by `change`.
std::string altered(window_spec spec, const std::function<void(window_spec&)>& change,
                    const std::string& header = file_header()) {
  change(spec);
  return header + window(spec);
}

struct good_case {
  const char* name;
  std::string delta;
  std::string expected;
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside good_case;
// otherwise a failure would print the raw bytes of the struct.
void PrintTo(const good_case& which, std::ostream* out) { *out << which.name; }

// A segment may claim more than the source holds as long as no copy goes there:
// segment_beyond_source_unused claims 40 bytes of 10, and its copy ends at byte 9. The counterpart
// in kBad, copy_beyond_source_end, copies 12 bytes from 0 and must fail.
const good_case kGood[] = {
    {"add", one_window(adds("abcd")), "abcd"},
    {"run", altered(adds("z"), [](window_spec& w) {
       // The one data byte "z" stays as adds() left it, since a run repeats a single byte.
       w.target_size = 5;
       w.inst = std::string(1, kRun) + integer(5);
     }),
     "zzzzz"},
    {"copy_overlapping_itself", altered(adds("ab"), [](window_spec& w) {
       w.target_size = 10;
       // Only two bytes exist when the copy starts, so six of its eight must come from its own
       // output. Copying the range as one block would read bytes not yet written.
       w.inst = std::string{add(2), copy(kHere, 8)};
       w.addr = integer(2);  // back from here (2) to 0
     }),
     "ababababab"},
    {"copy_from_source", one_window(from_source(10, 0, std::string(1, copy(kSelf, 6)), integer(2), 6)), "234567"},
    {"copy_from_source_segment_inside_the_file",
     one_window(from_source(4, 5, std::string(1, copy(kSelf, 4)), integer(0), 4)), "5678"},
    {"segment_beyond_source_unused", one_window(from_source(40, 0, std::string(1, copy(kSelf, 4)), integer(6), 4)),
     "6789"},
    {"copy_from_earlier_target", file_header() + window(adds("abcdefgh")) + window(from_target(8, 0, 0, 8)),
     "abcdefghabcdefgh"},
    {"copy_from_earlier_target_inside", file_header() + window(adds("abcdefgh")) + window(from_target(3, 4, 1, 2)),
     "abcdefghfg"},
    {"copy_from_target_of_several_windows",
     file_header() + window(adds("abc")) + window(adds("def")) + window(from_target(6, 0, 0, 6)), "abcdefabcdef"},
    {"copy_from_target_grown_since_the_last_copy",
     file_header() + window(adds("abc")) + window(from_target(3, 0, 0, 3)) + window(from_target(6, 0, 0, 6)),
     "abcabcabcabc"},
    {"application_header", file_header(4, integer(5) + "a//b/") + window(adds("xy")), "xy"},
    {"empty_window", one_window(window_spec()), ""},
    {"djw_named_but_unused", file_header(1, "\x01") + window(adds("abc")), "abc"},
    {"checksum", altered(adds("checked"), [](window_spec& w) {
       // Bit 4 marks a window that carries an Adler-32 of its target.
       w.indicator = 4;
       w.adler32 = adler32_of("checked");
     }),
     "checked"},
};

class GoodDelta : public ::testing::TestWithParam<good_case> {};

TEST_P(GoodDelta, Decodes) {
  // Small blocks split the copies: with blocks of 3, the copy of "234567" needs blocks 0, 1 and 2,
  // and a cache of 1 can hold just one of them at a time. The delta arrives one byte at a time
  // throughout.
  for (std::uint32_t block : {1u, 3u, 16384u}) {
    for (std::uint32_t cache : {1u, 512u}) {
      options limits;
      limits.block_size = block;
      limits.cache_blocks = cache;
      const decoded ours = decode(kSource, GetParam().delta, limits, 1);
      ASSERT_TRUE(ours.ok) << ours.message << " (block " << block << ", cache " << cache << ")";
      EXPECT_EQ(ours.bytes, GetParam().expected) << "block " << block << ", cache " << cache;
    }
  }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HandMade, GoodDelta, ::testing::ValuesIn(kGood),
                         [](const ::testing::TestParamInfo<good_case>& info) { return info.param.name; });

struct bad_case {
  const char* name;
  std::string delta;
  result expected;
};

void PrintTo(const bad_case& which, std::ostream* out) { *out << which.name; }

// The code separates malformed deltas (invalid_input) from well-formed ones that use a feature the
// decoder lacks (unsupported) and from those past a limit (too_large).
// window_delta_larger_than_limit declares 2^40 bytes and then ends, so the declared length must be
// refused before the missing bytes are noticed.
const bad_case kBad[] = {
    {"empty", "", result::invalid_input},
    {"not_vcdiff", "hello, world", result::invalid_input},
    {"header_only", file_header(), result::invalid_input},
    {"header_cut_in_application_header", file_header(4, integer(9) + "abc"), result::invalid_input},
    {"version_1", std::string("\xD6\xC3\xC4\x01\x00", 5) + window(adds("a")), result::unsupported},
    {"unknown_header_bits", file_header(8) + window(adds("a")), result::invalid_input},
    {"custom_code_table", file_header(2, integer(2) + "\x04\x03") + window(adds("a")), result::unsupported},
    {"unknown_secondary", file_header(1, "\x07") + window(adds("a")), result::invalid_input},
    {"unknown_window_bits", altered(adds("a"), [](window_spec& w) { w.indicator = 8; }), result::invalid_input},
    {"source_and_target", altered(from_target(1, 0, 0, 1), [](window_spec& w) { w.indicator = 3; }),
     result::invalid_input},
    {"target_segment_beyond_target_so_far", file_header() + window(adds("abcd")) + window(from_target(5, 0, 0, 5)),
     result::invalid_input},
    {"target_segment_in_first_window", one_window(from_target(1, 0, 0, 1)), result::invalid_input},
    {"segment_position_overflows", altered(from_target(2, 0, 0, 1), [](window_spec& w) {
       // With a size of 2, position plus size wraps round to 1, so a bounds check that simply adds
       // the two would accept this segment.
       w.indicator = 1;
       w.segment_position = UINT64_MAX;
     }),
     result::invalid_input},
    {"segment_size_too_many_digits", file_header() + "\x01" + std::string(10, '\xFF') + "\x7F",
     result::invalid_input},
    {"copy_beyond_segment", one_window(from_source(4, 0, std::string(1, copy(kSelf, 6)), integer(0), 6)),
     result::invalid_input},
    {"copy_beyond_source_end", one_window(from_source(20, 0, std::string(1, copy(kSelf, 12)), integer(0), 12)),
     result::invalid_input},
    {"copy_address_not_before_here", altered(adds("abcd"), [](window_spec& w) {
       // With no data left and a copy of exactly the target size, the address is the only thing
       // wrong.
       w.data.clear();
       w.inst = std::string(1, copy(kSelf, 4));
       w.addr = integer(0);  // here is 0: nothing to copy from yet
     }),
     result::invalid_input},
    {"copy_here_mode_before_start", altered(adds("ab"), [](window_spec& w) {
       w.target_size = 6;
       w.inst += copy(kHere, 4);
       // After the add here is 2, so 3 back would be address -1.
       w.addr = integer(3);
     }),
     result::invalid_input},
    {"addresses_exhausted", altered(adds("ab"), [](window_spec& w) {
       w.target_size = 6;
       // The same kind of copy as above, but with no address for it to read.
       w.inst += copy(kHere, 4);
     }),
     result::invalid_input},
    {"data_exhausted", altered(adds("abcd"), [](window_spec& w) { w.data = "ab"; }), result::invalid_input},
    {"data_left_over", altered(adds("abcd"), [](window_spec& w) { w.data = "abcde"; }), result::invalid_input},
    {"addresses_left_over", altered(adds("abcd"), [](window_spec& w) { w.addr = integer(1); }),
     result::invalid_input},
    {"instructions_short_of_window", altered(adds("abcd"), [](window_spec& w) { w.target_size = 6; }),
     result::invalid_input},
    {"instruction_beyond_window", altered(adds("abcd"), [](window_spec& w) { w.target_size = 3; }),
     result::invalid_input},
    {"instruction_size_missing", altered(adds("abcd"), [](window_spec& w) { w.inst = std::string(1, add(0)); }),
     result::invalid_input},
    {"sections_longer_than_window", file_header() + kNoSegment + integer(9) + integer(1) + kNoSegment + integer(1) +
                                        integer(1) + integer(0) + "a" + std::string(1, add(1)) + "zz",
     result::invalid_input},
    {"sections_shorter_than_window", file_header() + kNoSegment + integer(6) + integer(1) + kNoSegment + integer(1) +
                                         integer(3) + integer(0) + "a",
     result::invalid_input},
    {"unknown_delta_bits", altered(adds("a"), [](window_spec& w) { w.delta_indicator = 8; }), result::invalid_input},
    {"compressed_without_secondary", altered(adds("a"), [](window_spec& w) { w.delta_indicator = 1; }),
     result::invalid_input},
    {"djw_section", altered(adds("a"), [](window_spec& w) { w.delta_indicator = 1; }, file_header(1, "\x01")),
     result::unsupported},
    {"lzma_section_not_xz", altered(adds("0123456789abcdef"), [](window_spec& w) {
       w.delta_indicator = 1;
       // The stated size of 16 matches the target, so the failure must come from the 16 bytes
       // after it, which are not an xz stream.
       w.data = integer(16) + "this is not xz!!";
     }, file_header(1, "\x02")),
     result::invalid_input},
    {"checksum_mismatch", altered(adds("checked"), [](window_spec& w) {
       w.indicator = 4;
       // One flipped bit leaves a window that decodes fully and fails only at the comparison.
       w.adler32 = adler32_of("checked") ^ 1;
     }),
     result::checksum_mismatch},
    {"window_cut_short", one_window(adds("abcdef")).substr(0, 12), result::invalid_input},
    {"second_window_cut_short", (file_header() + window(adds("abc")) + window(adds("def"))).substr(0, 20),
     result::invalid_input},
    {"window_larger_than_limit", altered(adds("x"), [](window_spec& w) {
       // One byte past 16 MiB, the window size that BombStopsAtTheOutputLimit shows to be
       // accepted.
       w.target_size = (16u << 20) + 1;
       w.inst = std::string(1, kRun) + integer(w.target_size);
     }),
     result::too_large},
    {"window_delta_larger_than_limit", file_header() + kNoSegment + integer(std::uint64_t(1) << 40), result::too_large},
};

class BadDelta : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadDelta, Fails) {
  // The result must not depend on how the input is cut: a truncated or malformed delta gives the
  // same code byte by byte as in one piece.
  for (std::size_t chunk : {std::size_t(1), std::size_t(16384)}) {
    const decoded ours = decode(kSource, GetParam().delta, options(), chunk);
    ASSERT_FALSE(ours.ok) << "decoded " << ours.bytes.size() << " bytes";
    EXPECT_EQ(ours.code, GetParam().expected) << ours.message;
    EXPECT_FALSE(ours.message.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(HandMade, BadDelta, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<bad_case>& info) { return info.param.name; });

TEST(HandMadeDelta, ChecksumsAreSkippedWhenAsked) {
  const std::string delta = altered(adds("checked"), [](window_spec& w) {
    w.indicator = 4;
    // The low half of the Adler-32 of "checked" is 712, so 12345 would fail if it were compared.
    w.adler32 = 12345;
  });
  options limits;
  limits.verify_checksums = false;
  const decoded ours = decode(kSource, delta, limits);
  ASSERT_TRUE(ours.ok) << ours.message;
  EXPECT_EQ(ours.bytes, "checked");
}

// A few bytes of delta that would expand to 16 MiB a window for ever stop at the output limit,
// after the windows that fit.
TEST(HandMadeDelta, BombStopsAtTheOutputLimit) {
  window_spec spec;
  spec.target_size = 16u << 20;
  spec.data = "x";
  spec.inst = std::string(1, kRun) + integer(spec.target_size);
  std::string delta = file_header();
  for (int i = 0; i < 1000; ++i) delta += window(spec);
  options limits;
  limits.max_target_size = 50u << 20;
  const decoded ours = decode(kSource, delta, limits);
  ASSERT_FALSE(ours.ok);
  EXPECT_EQ(ours.code, result::too_large) << ours.message;
  // Three windows of 16 MiB make 48 MiB; the fourth would reach 64, past the limit of 50, and must
  // leave none of its bytes in the output.
  EXPECT_EQ(ours.bytes.size(), 48u << 20);
}

// A delta exactly as long as the chunks it is read in ends with an empty final read.
TEST(HandMadeDelta, DeltaOfWholeChunksEndsAfterAnEmptyRead) {
  std::string delta;
  // Starts a little short of the goal and grows byte by byte, as the header and lengths take some
  // of the 16384.
  std::size_t size = 16300;
  while ((delta = file_header() + window(adds(std::string(size, 'q')))).size() < 16384) ++size;
  // Guards the premise: a length field gaining a digit could make the loop step over 16384.
  ASSERT_EQ(delta.size(), 16384u);
  const decoded ours = decode(kSource, delta, options(), 16384);
  ASSERT_TRUE(ours.ok) << ours.message;
  EXPECT_EQ(ours.bytes, std::string(size, 'q'));
}

}  // namespace
}  // namespace test
}  // namespace vcdiff
