// The decoder driven by hand: the order of its results, and a caller that breaks the protocol
// gets invalid_use, never undefined behaviour. Also real files through descriptor_files, and
// xdelta3's Huffman secondary compressors, which are refused by name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "vcdiff/descriptor_files.h"
#include "vcdiff/patch.h"

namespace vcdiff {
namespace test {
namespace {

const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// One window copying "2345" from a ten-byte source.
std::string copying_delta() {
  // The segment is source bytes 0 to 9 and the address counts from its start, so address 2 copies
  // offsets 2 to 5. The data section stays empty because nothing is added.
  window_spec spec;
  spec.indicator = 1;
  spec.segment_size = 10;
  spec.target_size = 4;
  spec.inst = std::string(1, static_cast<char>(19 + 1));  // copy of 4 bytes, address as is
  spec.addr = integer(2);
  return file_header() + window(spec);
}

// The whole delta goes in as one final chunk, so need_input cannot show up before the window is
// done.
TEST(DecoderUse, ReportsEachStepInOrder) {
  const std::string delta = copying_delta();
  const std::string source = "0123456789";
  decoder decoding;
  decoding.set_input(bytes(delta), delta.size(), true);
  EXPECT_EQ(decoding.decode(), result::got_header);
  EXPECT_EQ(decoding.decode(), result::window_start);
  ASSERT_EQ(decoding.decode(), result::need_source_block);
  EXPECT_EQ(decoding.requested_block(), 0u);
  // The source is shorter than a block, so its real length, 10, is passed.
  decoding.provide_block(0, bytes(source), source.size());
  ASSERT_EQ(decoding.decode(), result::output);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoding.output_data()), decoding.output_size()), "2345");
  decoding.consume_output();
  // The window is reported finished only after its output has been consumed.
  EXPECT_EQ(decoding.decode(), result::window_finish);
  EXPECT_EQ(decoding.decode(), result::need_input);  // after the final chunk: complete
  EXPECT_EQ(decoding.decode(), result::need_input);
  EXPECT_EQ(decoding.total_out(), 4u);
}

// One breach of the protocol. `misuse` receives a decoder that is waiting for source block 0, and
// its own return values are not looked at: the test checks the decode calls that follow.
struct misuse_case {
  const char* name;
  void (*misuse)(decoder& decoding, const std::string& source);
};

// Shows the case's name in test messages instead of the raw bytes of its two pointers.
void PrintTo(const misuse_case& which, std::ostream* out) { *out << which.name; }

const misuse_case kMisuses[] = {
    {"block_not_requested", [](decoder& decoding, const std::string& source) {
       // The copy lies wholly in block 0, so number 1 was never requested, whatever length comes
       // with it.
       decoding.provide_block(1, bytes(source), 0);
     }},
    {"block_longer_than_block_size", [](decoder& decoding, const std::string& source) {
       // The test pads the source to 16385 bytes, so the pointer really covers this length and
       // only the protocol is broken.
       decoding.provide_block(0, bytes(source), 16385);
     }},
    {"decode_without_the_block", [](decoder& decoding, const std::string&) { decoding.decode(); }},
    {"input_before_the_last_was_used", [](decoder& decoding, const std::string& source) {
       // The window's copy still waits for its block, so the previous input is not used up yet.
       decoding.set_input(bytes(source), 1, false);
     }},
    {"output_consumed_twice", [](decoder& decoding, const std::string& source) {
       decoding.provide_block(0, bytes(source), 10);
       // A failed ASSERT_EQ leaves only this lambda, not the test, and it compiles here because
       // the lambda returns void.
       ASSERT_EQ(decoding.decode(), result::output);
       decoding.consume_output();
       // The first call already took the output, so this one has nothing to consume.
       decoding.consume_output();
     }},
    {"decode_before_output_consumed", [](decoder& decoding, const std::string& source) {
       decoding.provide_block(0, bytes(source), 10);
       ASSERT_EQ(decoding.decode(), result::output);
       // The result is dropped here; the test's next decode call must still report the error.
       decoding.decode();
     }},
};

class DecoderMisuse : public ::testing::TestWithParam<misuse_case> {};

// Brings the decoder to the point where it needs block 0, applies the misuse, then expects the
// error to stay.
TEST_P(DecoderMisuse, FailsWithInvalidUse) {
  const std::string delta = copying_delta();
  std::string source = "0123456789";
  // Only zero bytes are appended, so the ten bytes the copy can reach keep their values.
  source.resize(16385);
  decoder decoding;
  // Five bytes are the four of the magic and version plus the header indicator. They are used up
  // when got_header is returned, which is why the next set_input is allowed.
  decoding.set_input(bytes(delta), 5, false);  // the file header; more is to come
  ASSERT_EQ(decoding.decode(), result::got_header);
  decoding.set_input(bytes(delta) + 5, delta.size() - 5, true);
  ASSERT_EQ(decoding.decode(), result::window_start);
  ASSERT_EQ(decoding.decode(), result::need_source_block);
  GetParam().misuse(decoding, source);
  EXPECT_EQ(decoding.decode(), result::invalid_use) << decoding.message();
  EXPECT_EQ(decoding.decode(), result::invalid_use);  // and stays so
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocol, DecoderMisuse, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<misuse_case>& info) { return info.param.name; });

TEST(DecoderUse, InputAfterTheFinalChunkFails) {
  const std::string delta = copying_delta();
  decoder decoding;
  decoding.set_input(bytes(delta), 0, true);
  EXPECT_EQ(decoding.decode(), result::invalid_input);  // an empty delta
  decoder again;
  // Three bytes stop inside the four that open the file, and the final flag rules out more.
  again.set_input(bytes(delta), 3, true);
  ASSERT_EQ(again.decode(), result::invalid_input);
  // Together the two pieces make a valid delta, but the decoder has already failed: it keeps its
  // first error, invalid_input, instead of resuming.
  again.set_input(bytes(delta) + 3, delta.size() - 3, true);
  EXPECT_EQ(again.decode(), result::invalid_input);
}

// Files on disk: an xdelta3 delta, then a delta whose second window copies from the target
// already written, read back through the target's descriptor.
TEST(DescriptorFiles, PatchesFilesAndReadsBackTheTarget) {
  TempDir dir;
  const std::string source = text_bytes(200000, 31);
  const std::string target = edited(source, 5000, 32);
  const std::string xdelta = xdelta3_encode(dir, "-W 16384 -S lzma", &source, target);

  // The first window adds its six data bytes and needs no segment: opcode 1 + 6 is an add of 6
  // bytes.
  window_spec first;
  first.target_size = 6;
  first.data = "abcdef";
  first.inst = std::string(1, static_cast<char>(1 + 6));
  window_spec second;
  // Indicator 2 takes the segment from the target, here its bytes 0 to 5. Opcode 19 + 3 copies 6
  // bytes from address 0, so the output becomes "abcdefabcdef".
  second.indicator = 2;
  second.segment_size = 6;
  second.target_size = 6;
  second.inst = std::string(1, static_cast<char>(19 + 3));
  second.addr = integer(0);
  const std::string from_target = file_header() + window(first) + window(second);

  for (const auto& [delta, expected] : {std::pair(xdelta, target), std::pair(from_target, std::string("abcdefabcdef"))}) {
    WriteBytes(dir / "patch", delta);
    WriteBytes(dir / "old", source);
    const int delta_fd = ::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC);
    const int source_fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
    // Opened for reading too, since the second delta reads the target back. O_TRUNC drops what the
    // first round left in the same file.
    const int target_fd = ::open((dir / "new").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(delta_fd, 0);
    ASSERT_GE(source_fd, 0);
    ASSERT_GE(target_fd, 0);
    std::vector<std::uint64_t> progress;
    patch_files files = descriptor_files(delta_fd, source_fd, target_fd);
    files.on_progress = [&](std::uint64_t read) { progress.push_back(read); };
    EXPECT_EQ(patch(files), expected.size());
    ::close(delta_fd);
    ::close(source_fd);
    ::close(target_fd);
    EXPECT_TRUE(ReadBytes(dir / "new") == expected);
    ASSERT_FALSE(progress.empty());
    // The read that finds the end reports progress as well, adding 0, so the last value is the
    // full size of the delta.
    EXPECT_EQ(progress.back(), delta.size());
  }
}

TEST(DescriptorFiles, FailedReadThrowsTheSystemError) {
  const std::string delta = copying_delta();
  TempDir dir;
  WriteBytes(dir / "patch", delta);
  const int delta_fd = ::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC);
  const int target_fd = ::open((dir / "new").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The delta itself is readable; only the copy's request for a source block reaches descriptor
  // -1. patch catches nothing, so the exception comes through unchanged.
  EXPECT_THROW(patch(descriptor_files(delta_fd, -1, target_fd)), std::system_error);
  ::close(delta_fd);
  ::close(target_fd);
}

// xdelta3 -S djw and -S fgk compress sections with its own Huffman coders, which this decoder
// does not have: it says so by name.
TEST(SecondaryCompressors, HuffmanCodersAreRefusedByName) {
  TempDir dir;
  const std::string target = text_bytes(400000, 33);
  for (const char* name : {"djw", "fgk"}) {
    const std::string delta = xdelta3_encode(dir, std::string("-S ") + name, nullptr, target);
    // xdelta3 decodes the delta, so a refusal below comes from the coder and not from a broken
    // delta.
    ASSERT_TRUE(xdelta3_decode(dir, nullptr, delta).ok);
    // The delta was made without a source, so an empty one is enough.
    const decoded ours = decode("", delta);
    ASSERT_FALSE(ours.ok);
    EXPECT_EQ(ours.code, result::unsupported);
    EXPECT_NE(ours.message.find(name), std::string::npos) << ours.message;
  }
}

}  // namespace
}  // namespace test
}  // namespace vcdiff
