/*
 * Checks how a buffer moves bytes between its read and write offsets, copies, resizes and hands
 * over its block, and converts it to and from hex, global memory and zlib streams. Most tests
 * build a buffer from a string through one helper, move its public offsets by hand and then
 * compare either the unread bytes or the whole block. Recording allocators count live blocks,
 * which shows where a block came from and that it went back there. The zlib tests share one list
 * of inputs and the streams python makes from them, paired by index, so the order of that list
 * matters. Bad arguments are expected to throw code 87 with its system text.
 */
#include "ostrel/util/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FormTestUtil.h"
#include "MemoryTestUtil.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/NullAllocator.h"
#include "ostrel/util/SecureAllocator.h"
#include "winsys/global_memory.h"

namespace ostrel {
namespace util {
namespace {

using test::ExpectException;
using test::RecordingAllocator;
using test::RunPython;
using test::ThrownMessage;

// The text that goes with code 87, built once so that tests compare code and message together.
const std::string kInvalid = FormatErrorCode(87);

// The pointer reaches into the string's own storage, so the string must outlive its use and stay
// unchanged meanwhile.
const ui8* Begin(const std::string& bytes) {
  return reinterpret_cast<const ui8*>(bytes.data());
}

// A buffer holding bytes, all unread, from allocator.
Buffer Holding(const std::string& bytes, Allocator* allocator = &DefaultAllocator::Instance()) {
  // Read offset 0 and write offset ALL make the whole copy unread. Tests that need read or free
  // bytes move the offsets afterwards.
  return Buffer(HostEndian, Begin(bytes), Begin(bytes) + bytes.size(), 0, Buffer::ALL, allocator);
}

// The whole block, read and unread bytes alike.
std::string Block(const Buffer& buffer) {
  // Counts by length, not by writeOffset, so free space past the write offset shows up too;
  // ToString gives the unread bytes alone.
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The seed fixes the sequence, so a failing input comes back the same in the next run. Each 32-bit
// number is cut down to its low byte.
std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST(Buffer, ReadAndWriteMoveWhatFitsAndRejectNullOrZero) {
  // Of six bytes offered, the four that fit are stored. The reads then take three and the one left
  // over, so a short count is a normal result and not an error.
  Buffer buffer(LittleEndian, 4);
  char out[8] = {};
  EXPECT_EQ(buffer.Read(out, 8), 0u);  // equal offsets: nothing unread
  EXPECT_EQ(buffer.Write("abcdef", 6), 4u);
  EXPECT_EQ(buffer.Write("x", 1), 0u);  // full
  EXPECT_EQ(buffer.GetUnreadCount(), 4u);
  EXPECT_EQ(buffer.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(buffer.Read(out, 8), 1u);
  EXPECT_EQ(out[0], 'd');
  EXPECT_EQ(buffer.Read(out, 8), 0u);

  // The buffer is drained here, yet a count of zero still throws instead of returning 0: bad
  // arguments are told apart from having nothing to move.
  ExpectException([&] { buffer.Read(out, 0); }, 87, kInvalid);
  ExpectException([&] { buffer.Read(nullptr, 1); }, 87, kInvalid);
  ExpectException([&] { buffer.Write("a", 0); }, 87, kInvalid);
  ExpectException([&] { buffer.Write(nullptr, 1); }, 87, kInvalid);
}

TEST(Buffer, CarriesTheTypedOperatorsInItsByteOrder) {
  Buffer buffer(BigEndian, 16);
  // The number takes four bytes, high byte first. The string is preceded by a one-byte length
  // prefix, which for two characters is 0x05 and not the plain count.
  buffer << ui32{0x01020304} << std::string("hi");
  EXPECT_EQ(buffer.ToString(), std::string("\x01\x02\x03\x04\x05hi", 7));
  ui32 number = 0;
  std::string text;
  buffer >> number >> text;
  EXPECT_EQ(number, 0x01020304u);
  EXPECT_EQ(text, "hi");
  // Both values were taken out, so four bytes are wanted and none is left. The typed operators
  // turn such a short read into an exception, where Read itself would return 0.
  EXPECT_EQ(ThrownMessage([&] { buffer >> number; }), "Read (&value, 4) != 4");
  // A length prefix beyond the unread bytes fails before the string grows.
  Buffer forged(LittleEndian, 8);
  forged << SizeT(1000) << ui8{'a'};
  EXPECT_EQ(ThrownMessage([&] { forged >> text; }), "Read (&value[0], 1000) != 1000");
}

TEST(Buffer, ConstructorsCopyZeroAndCheckTheOffsets) {
  // Offsets 1 and 3 make two of the eight zeroed bytes count as unread, although nothing was
  // written.
  Buffer fresh(LittleEndian, 8, 1, 3);
  EXPECT_EQ(Block(fresh), std::string(8, '\0'));
  EXPECT_EQ(fresh.readOffset, 1u);
  EXPECT_EQ(fresh.writeOffset, 3u);

  const std::string bytes = "hello";
  // Without a write offset the copy is unread up to its end, so read offset 2 leaves "llo". With
  // offsets 1 and 3 the unread part is bytes 1 and 2, "el".
  Buffer copy(BigEndian, Begin(bytes), Begin(bytes) + 5, 2);
  EXPECT_EQ(copy.endianness, BigEndian);
  EXPECT_EQ(copy.ToString(), "llo");
  EXPECT_EQ(Buffer(HostEndian, Begin(bytes), Begin(bytes) + 5, 1, 3).ToString(), "el");

  // A default buffer has no block but still names an allocator, so that field is not null even
  // when data is.
  const Buffer empty;
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.endianness, HostEndian);
  EXPECT_EQ(empty.allocator, &DefaultAllocator::Instance());

  // The rule is readOffset <= writeOffset <= length, with an allocator that is not null. The calls
  // break it in turn: read 3 after write 2, write 5 in a block of 4, no allocator, write 6 in 5
  // bytes, and a range that ends before it begins.
  ExpectException([] { Buffer(HostEndian, 4, 3, 2); }, 87, kInvalid);
  ExpectException([] { Buffer(HostEndian, 4, 0, 5); }, 87, kInvalid);
  ExpectException([] { Buffer(HostEndian, 4, 0, 0, nullptr); }, 87, kInvalid);
  ExpectException([&] { Buffer(HostEndian, Begin(bytes), Begin(bytes) + 5, 0, 6); }, 87,
                  kInvalid);
  ExpectException([&] { Buffer(HostEndian, Begin(bytes) + 1, Begin(bytes)); }, 87, kInvalid);
}

TEST(Buffer, AdvanceStopsAtTheLimits) {
  // Reading is bounded by writeOffset and writing by length. From 0 the read offset goes to 3,
  // then gets one of the nine asked for and stops at 4; the write offset goes from 4 to 9, then
  // gets one of five and stops at 10.
  Buffer buffer(HostEndian, 10, 0, 4);
  EXPECT_EQ(buffer.AdvanceReadOffset(0), 0u);
  EXPECT_EQ(buffer.AdvanceReadOffset(3), 3u);
  EXPECT_EQ(buffer.AdvanceReadOffset(9), 1u);
  EXPECT_EQ(buffer.readOffset, 4u);
  EXPECT_EQ(buffer.AdvanceWriteOffset(5), 5u);
  EXPECT_EQ(buffer.AdvanceWriteOffset(5), 1u);
  EXPECT_EQ(buffer.writeOffset, 10u);
  EXPECT_EQ(buffer.AdvanceWriteOffset(1), 0u);
}

TEST(Buffer, ResizeKeepsBytesClampsOffsetsAndFreesWithTheOldAllocator) {
  // Declared outside the inner scope so that they outlive the buffer and can still be asked for
  // their live blocks after its destructor ran.
  RecordingAllocator first;
  RecordingAllocator second;
  {
    Buffer buffer = Holding("abcdef", &first);
    buffer.readOffset = 4;
    buffer.Resize(6, &second);  // same length: nothing changes, not even the allocator
    EXPECT_EQ(buffer.allocator, &first);

    buffer.Resize(3, &second);  // below readOffset: both offsets come down
    EXPECT_EQ(Block(buffer), "abc");
    EXPECT_EQ(buffer.readOffset, 3u);
    EXPECT_EQ(buffer.writeOffset, 3u);
    EXPECT_EQ(buffer.allocator, &second);
    // The old block went back to the allocator that made it, not to the one passed to Resize.
    // Mixing the two up would leave a block live in first.
    EXPECT_EQ(first.LiveBlocks(), 0u);
    EXPECT_EQ(second.LiveBlocks(), 1u);

    buffer.Resize(5, &second);  // new bytes are zero
    EXPECT_EQ(Block(buffer), std::string("abc\0\0", 5));

    // Size zero releases the block altogether. The allocator passed with it has no part in
    // freeing: the block returns to second.
    buffer.Resize(0, &first);
    EXPECT_EQ(buffer.data, nullptr);
    // The three values are unsigned, so one sum of zero stands for all of them being zero.
    EXPECT_EQ(buffer.readOffset + buffer.writeOffset + buffer.length, 0u);
    EXPECT_EQ(second.LiveBlocks(), 0u);
    // A new block from first, so that the refused resize has something to leave in place. The
    // destructor must still find it and give it back.
    buffer.Resize(2, &first);
    ExpectException([&] { buffer.Resize(1, nullptr); }, 87, kInvalid);
  }
  EXPECT_EQ(first.LiveBlocks(), 0u);  // the destructor returned the last block
}

TEST(Buffer, MoveAndSwapExchangeEveryField) {
  // Comes before the buffers so that it is destroyed after them, when their blocks have been
  // returned.
  RecordingAllocator recording;
  Buffer a = Holding("abc", &recording);
  // Values a default buffer would not all share, so that a field forgotten by the move or the swap
  // shows up below.
  a.endianness = BigEndian;
  a.readOffset = 1;
  // The source ends up like a default buffer, without a block and with the default allocator, so
  // its destructor has nothing of b's to free.
  Buffer b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.allocator, &DefaultAllocator::Instance());
  EXPECT_EQ(b.ToString(), "bc");
  EXPECT_EQ(b.endianness, BigEndian);
  EXPECT_EQ(b.allocator, &recording);

  Buffer c(LittleEndian, 2, 0, 0, &recording);
  swap(b, c);
  EXPECT_EQ(c.ToString(), "bc");
  EXPECT_EQ(b.endianness, LittleEndian);
  EXPECT_EQ(b.length, 2u);

  c = std::move(b);  // c's block goes back to its allocator at once
  // Two blocks were live before the assignment, three bytes in c and two bytes in b. The one left
  // is the two-byte block, now owned by c.
  EXPECT_EQ(recording.LiveBlocks(), 1u);
  EXPECT_EQ(c.length, 2u);
  EXPECT_EQ(b.length, 0u);
}

TEST(Buffer, CloneAndSubsetCopyWithoutTouchingTheSource) {
  RecordingAllocator recording;
  // Bytes 0 and 1 count as read, 2 to 6 as unread and 7 to 9 as free, so a copy of the unread part
  // alone would differ from what is expected below.
  Buffer source = Holding("0123456789");
  source.endianness = BigEndian;
  source.readOffset = 2;
  source.writeOffset = 7;

  // Clone copies the whole block with both offsets, and takes its allocator from the argument and
  // not from the source.
  const Buffer clone = source.Clone(&recording);
  EXPECT_EQ(Block(clone), "0123456789");
  EXPECT_EQ(clone.readOffset, 2u);
  EXPECT_EQ(clone.writeOffset, 7u);
  EXPECT_EQ(clone.endianness, BigEndian);
  EXPECT_EQ(clone.allocator, &recording);
  EXPECT_EQ(Buffer().Clone(&recording).length, 0u);

  // Subset counts from the start of the block and ignores the source's offsets: offset 0 yields
  // "012" although reading starts at 2, and offset 4 runs on through the free bytes 7 to 9.
  const struct {
    std::size_t offset;
    std::size_t count;
    std::string expected;
  } cases[] = {
      {0, 3, "012"},
      {4, Buffer::ALL, "456789"},
      {8, 5, "89"},                         // past the end: up to the end
      {2, Buffer::ALL - 1, "23456789"},     // offset + count wraps around
      {9, 1, "9"},
  };
  for (const auto& c : cases) {
    const Buffer subset = source.Subset(c.offset, c.count, &recording);
    EXPECT_EQ(subset.ToString(), c.expected) << c.offset << "+" << c.count;
    EXPECT_EQ(subset.readOffset, 0u);
    EXPECT_EQ(subset.endianness, BigEndian);
  }
  // Offset 10 equals the length and is refused, while 9 above still gives one byte: a subset has
  // to hold at least one.
  ExpectException([&] { source.Subset(10, 1, &recording); }, 87, kInvalid);
  ExpectException([&] { source.Subset(0, 0, &recording); }, 87, kInvalid);
  ExpectException([&] { source.Subset(0, 1, nullptr); }, 87, kInvalid);
  ExpectException([&] { source.Clone(nullptr); }, 87, kInvalid);
  // The refused calls and the copies alike left the source's offsets where they were.
  EXPECT_EQ(source.readOffset, 2u);
  EXPECT_EQ(source.writeOffset, 7u);
}

TEST(Buffer, AppendKeepsReadAndUnreadBytesAndAddsTheSourcesUnread) {
  Buffer target = Holding("abcd");
  target.readOffset = 1;
  target.writeOffset = 3;  // "a" read, "bc" unread, "d" free
  Buffer source = Holding("xyz");
  source.readOffset = 1;
  // The free "d" is overwritten: "yz" goes in at write offset 3 and the block grows from 4 to 5
  // bytes. The read "a" stays in front, and the source keeps its own offsets.
  target.Append(source);
  EXPECT_EQ(Block(target), "abcyz");
  EXPECT_EQ(target.ToString(), "bcyz");
  EXPECT_EQ(source.ToString(), "yz");

  // Source and target are the same block here. Its unread bytes must be copied, and their count of
  // four taken, before growing replaces the block and moves the write offset, or the result would
  // not be exactly doubled.
  target.Append(target);  // its own unread bytes
  EXPECT_EQ(target.ToString(), "bcyzbcyz");
  target.Append(Buffer());
  EXPECT_EQ(target.ToString(), "bcyzbcyz");

  Buffer roomy(HostEndian, 8);  // enough free space: no new block
  // Kept to compare addresses: two bytes fit into the eight free ones, so Append has to write in
  // place.
  const ui8* block = roomy.data;
  roomy.Append(source);
  EXPECT_EQ(roomy.data, block);
  EXPECT_EQ(roomy.ToString(), "yz");
}

TEST(TenantBuffers, ViewForeignMemoryWithoutOwningIt) {
  // The array has a seventh byte, its terminator, which both views leave out with length 6, so it
  // can be compared as a C string at the end.
  char memory[] = "abcdef";
  {
    // A read view starts with all its bytes unread and a write view with none. Both lie over the
    // same array, and the null allocator stands for not owning it.
    TenantReadBuffer reader(LittleEndian, memory, 6);
    EXPECT_EQ(reader.allocator, &NullAllocator::Instance());
    EXPECT_EQ(reader.ToString(), "abcdef");
    ExpectException([&] { reader.Write("x", 1); }, -1, "TenantReadBuffer can't Write.");
    // The refusal comes before the argument check, since otherwise a null pointer with count zero
    // would give code 87. The typed operator ends in the same refusal.
    ExpectException([&] { reader.Write(nullptr, 0); }, -1, "TenantReadBuffer can't Write.");
    ExpectException([&] { reader << ui8{1}; }, -1, "TenantReadBuffer can't Write.");
    ui8 first = 0;
    reader >> first;
    EXPECT_EQ(first, 'a');

    // The reader has taken its byte before this view writes, so the shared memory does not disturb
    // the check above.
    TenantWriteBuffer writer(LittleEndian, memory, 6);
    EXPECT_EQ(writer.GetUnreadCount(), 0u);
    EXPECT_EQ(writer.Write("XYZ", 3), 3u);
  }
  EXPECT_STREQ(memory, "XYZdef");  // written through, never freed
  ExpectException([] { TenantReadBuffer(HostEndian, nullptr, 1); }, 87, kInvalid);
  ExpectException([] { TenantWriteBuffer(HostEndian, nullptr, 1); }, 87, kInvalid);
}

TEST(SecureBuffer, EveryBlockItMakesIsSecure) {
  Allocator* const secure = &SecureAllocator::Instance();
  // Offered to the calls below and expected to be ignored by them.
  RecordingAllocator recording;
  SecureBuffer buffer(LittleEndian, 64);
  EXPECT_EQ(buffer.allocator, secure);
  const std::string text(64, 's');
  buffer.Write(text.data(), text.size());
  // The write offset stays at 64 in the larger block, so Deflate sees the 64 bytes of text and not
  // the zeros behind them.
  buffer.Resize(128, &recording);
  EXPECT_EQ(buffer.allocator, secure);
  const Buffer compressed = buffer.Deflate(&recording);
  const Buffer results[] = {buffer.Clone(&recording), buffer.Subset(1, 2, &recording)};
  EXPECT_EQ(compressed.allocator, secure);
  for (const Buffer& result : results) EXPECT_EQ(result.allocator, secure);
  SecureBuffer holder;
  // Null is accepted here, where a plain Buffer throws 87, because a secure buffer uses its own
  // allocator whatever is passed.
  holder.Resize(compressed.length, nullptr);
  holder.Write(compressed.data, compressed.length);
  const Buffer inflated = holder.Inflate(&recording);
  EXPECT_EQ(inflated.allocator, secure);
  EXPECT_EQ(inflated.ToString(), text);
  // Checked while all the results are still alive, so a block taken from this allocator would
  // still be counted.
  EXPECT_EQ(recording.LiveBlocks(), 0u);
}

TEST(Buffer, FromHexBufferDecodesBothCases) {
  // Two digits make a byte, so six give three. The expected string needs its explicit length
  // because its first byte is zero.
  const Buffer buffer = Buffer::FromHexBuffer(BigEndian, "00aBfF", 6);
  EXPECT_EQ(buffer.ToString(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(buffer.length, 3u);
  EXPECT_EQ(buffer.endianness, BigEndian);
  // A null text, no digits and an odd number of digits are argument errors with code 87, whereas
  // characters that are not hex digits fail with -1 and a message of their own.
  for (const auto& [text, length] :
       {std::pair<const char*, std::size_t>{nullptr, 2}, {"ab", 0}, {"abc", 3}}) {
    ExpectException([&] { Buffer::FromHexBuffer(HostEndian, text, length); }, 87, kInvalid);
  }
  ExpectException([] { Buffer::FromHexBuffer(HostEndian, "ab", 2, nullptr); }, 87, kInvalid);
  ExpectException([] { Buffer::FromHexBuffer(HostEndian, "zz", 2); }, -1,
                  "hexBuffer is not a hex encoded buffer.");
}

TEST(Buffer, ToHGLOBALCopiesTheUnreadBytesForTheCaller) {
  Buffer buffer = Holding("abcdef");
  // With everything read there is no handle at all, rather than a handle of size zero, so callers
  // must be ready for null.
  buffer.readOffset = 6;
  EXPECT_EQ(buffer.ToHGLOBAL(winsys::GMEM_FIXED), nullptr);
  buffer.readOffset = 2;
  for (const ui32 flags : {winsys::GMEM_FIXED, winsys::GHND}) {
    // The handle is a separate copy that belongs to the caller, who frees it here. Four bytes
    // remain from offset 2 of 6, and global_free answers null when it succeeds.
    const winsys::hglobal handle = buffer.ToHGLOBAL(flags);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(winsys::global_size(handle), 4u);
    void* bytes = winsys::global_lock(handle);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), 4), "cdef");
    winsys::global_unlock(handle);
    EXPECT_EQ(winsys::global_free(handle), nullptr);
  }
  // Copying out does not consume the bytes, which is also why the second round of the loop gets
  // the same four.
  EXPECT_EQ(buffer.readOffset, 2u);
  ExpectException([&] { buffer.ToHGLOBAL(0x8000); }, 87, kInvalid);
}

// Applies a python expression of the bytes x to each input, in one python3 process.
std::vector<std::string> PythonMap(const std::string& expression,
                                   const std::vector<std::string>& inputs) {
  // Each input goes in as a four-byte length, high byte first, followed by its bytes, so that
  // binary and empty inputs keep their borders. A size of 300 becomes 00 00 01 2C.
  std::string framed;
  for (const std::string& input : inputs) {
    for (int shift = 24; shift >= 0; shift -= 8) framed += static_cast<char>(input.size() >> shift);
    framed += input;
  }
  // The expression is pasted into the loop body as it is and must yield bytes. The results come
  // back framed in the same way as the inputs.
  const std::string script =
      "import sys,zlib,struct\n"
      "d=open(sys.argv[1],\"rb\").read()\n"
      "i=0\n"
      "while i<len(d):\n"
      " n=struct.unpack(\">I\",d[i:i+4])[0]\n"
      " x=d[i+4:i+4+n]\n"
      " i+=4+n\n"
      " y=" + expression + "\n"
      " sys.stdout.buffer.write(struct.pack(\">I\",len(y))+y)\n";
  const std::string out = RunPython(script, framed);
  std::vector<std::string> outputs;
  // The condition keeps a cut-off length at the end from being read, and substr takes what is
  // there when the last body is short.
  for (std::size_t i = 0; i + 4 <= out.size();) {
    std::size_t n = 0;
    // Without the cast a byte of 0x80 or more could be negative as a char, and its sign bits would
    // overwrite the length gathered so far.
    for (int k = 0; k < 4; ++k) n = n << 8 | static_cast<ui8>(out[i + k]);
    outputs.push_back(out.substr(i + 4, n));
    i += 4 + n;
  }
  // A wrong count is reported but does not end the test. The resize then lets callers index by
  // input, with empty strings for missing results.
  EXPECT_EQ(outputs.size(), inputs.size());
  outputs.resize(inputs.size());
  return outputs;
}

// Inputs of every kind: tiny, text, incompressible, highly compressible, empty.
const std::vector<std::string>& ZlibInputs() {
  // Other tests rely on positions in this list: index 4 is the mixed input that gets damaged, and
  // the empty one has to stay last.
  static const std::vector<std::string> inputs = [] {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 97) + " of text\n";
    return std::vector<std::string>{"a", text, RandomBytes(70000, 1),
                                    std::string(1 << 20, '\0'),
                                    RandomBytes(5000, 3) + std::string(20000, 'z'), ""};
  }();
  return inputs;
}

// python's zlib streams of ZlibInputs, made once.
const std::vector<std::string>& PythonStreams() {
  // The streams stay in the order of the inputs, so one index serves both lists. Keeping them
  // static spares starting python again for each test.
  static const std::vector<std::string> streams = PythonMap("zlib.compress(x,9)", ZlibInputs());
  return streams;
}

TEST(BufferZlib, DeflateAndInflateMatchPythonBothWays) {
  const std::vector<std::string>& inputs = ZlibInputs();
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].size());
    // Four bytes in front that must not reach the stream; the read offset is put behind them.
    Buffer source = Holding("skip" + inputs[i]);
    source.readOffset = 4;  // only the unread bytes count
    const Buffer compressed = source.Deflate(&DefaultAllocator::Instance());
    // The empty input adds nothing to ours. Later ours[i] is compared with inputs[i], which lines
    // up just because the empty input comes last.
    if (inputs[i].empty()) continue;
    // The block is cut to the size of the stream, with no spare space left behind it.
    EXPECT_EQ(compressed.length, compressed.writeOffset);
    EXPECT_EQ(compressed.readOffset, 0u);
    EXPECT_EQ(compressed.Inflate(&DefaultAllocator::Instance()).ToString(), inputs[i]);
    ours.push_back(compressed.ToString());

    // The other direction: a stream made by python is inflated here, into a block of exactly the
    // content's size.
    const Buffer inflated =
        Holding(PythonStreams()[i]).Inflate(&DefaultAllocator::Instance());
    EXPECT_EQ(inflated.ToString(), inputs[i]);
    EXPECT_EQ(inflated.length, inputs[i].size());
  }
  const std::vector<std::string> decompressed = PythonMap("zlib.decompress(x)", ours);
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(decompressed[i], inputs[i]);

  // Incompressible data comes out larger than it went in, and still round-trips.
  const Buffer random = Holding(RandomBytes(1000, 2));
  const Buffer compressed = random.Deflate(&DefaultAllocator::Instance());
  EXPECT_GT(compressed.length, random.length);
  EXPECT_EQ(compressed.Inflate(&DefaultAllocator::Instance()).ToString(), random.ToString());
}

TEST(BufferZlib, NothingUnreadGivesAnEmptyBuffer) {
  RecordingAllocator recording;
  Buffer buffer = Holding("abc");
  buffer.readOffset = 3;
  // The given allocator is not used: the result is a plain default buffer, in host order and with
  // the default allocator.
  for (const Buffer& result :
       {buffer.Deflate(&recording), buffer.Inflate(&recording), Buffer().Deflate(&recording)}) {
    EXPECT_EQ(result.length, 0u);
    EXPECT_EQ(result.endianness, HostEndian);
    EXPECT_EQ(result.allocator, &DefaultAllocator::Instance());
  }
  // There is nothing to allocate here, yet null throws, so the allocator is checked before the
  // shortcut for empty input.
  ExpectException([&] { buffer.Deflate(nullptr); }, 87, kInvalid);
  ExpectException([&] { buffer.Inflate(nullptr); }, 87, kInvalid);
  // The stream of nothing inflates to nothing.
  EXPECT_EQ(Holding(PythonStreams().back()).Inflate(&recording).length, 0u);
}

TEST(BufferZlib, CorruptOrTruncatedStreamsFail) {
  // Random bytes followed by a long run of one letter, so the stream has both poorly and highly
  // compressed parts to damage.
  const std::string& input = ZlibInputs()[4];
  const std::string& stream = PythonStreams()[4];
  // Makes sure that the fixed cut at 50 and those counted from the end fall inside the stream.
  ASSERT_GT(stream.size(), 100u);
  Allocator* const allocator = &DefaultAllocator::Instance();

  // The cuts fall inside the two-byte header, right after it, in the data, just before the four
  // checksum bytes and one byte short of the end. None may pass for a complete stream.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{50},
                                stream.size() / 2, stream.size() - 4, stream.size() - 1}) {
    EXPECT_EQ(ThrownMessage([&] { Holding(stream.substr(0, cut)).Inflate(allocator); }),
              "Truncated zlib stream.")
        << cut;
  }
  const struct {
    std::size_t at;
    const char* message;
  } corruptions[] = {
      {0, "incorrect header check"},
      {stream.size() - 1, "incorrect data check"},  // the Adler-32 of the content
  };
  for (const auto& c : corruptions) {
    std::string corrupt = stream;
    // An exclusive or with a value other than zero changes the byte whatever it was, so no round
    // tests an undamaged stream.
    corrupt[c.at] = static_cast<char>(corrupt[c.at] ^ 0x55);
    EXPECT_EQ(ThrownMessage([&] { Holding(corrupt).Inflate(allocator); }), c.message);
  }
  // Damage inside the deflate data fails one way or another, never as success.
  for (std::size_t at = 2; at < stream.size(); at += 37) {
    std::string corrupt = stream;
    corrupt[at] = static_cast<char>(corrupt[at] ^ 0xFF);
    EXPECT_NE(ThrownMessage([&] { Holding(corrupt).Inflate(allocator); }), "(no exception)")
        << at;
  }
  // Bytes after the end of the stream are not part of it.
  EXPECT_EQ(Holding(stream + "trailer").Inflate(allocator).ToString(), input);
}

TEST(BufferZlib, InflateStopsAtTheCallersLimit) {
  // A megabyte of zeros shrinks to under 2000 bytes, so the size of a stream says little about its
  // output; that is what the limit is for.
  const Buffer bomb = Holding(std::string(1 << 20, '\0')).Deflate(&DefaultAllocator::Instance());
  ASSERT_LT(bomb.length, 2000u);
  EXPECT_EQ(ThrownMessage([&] { bomb.Inflate(&DefaultAllocator::Instance(), 65536); }),
            "Inflated data exceeds 65536 bytes.");
  // The limit is inclusive: the full megabyte passes when exactly that much is allowed. With a
  // limit of 0 the first byte is already too much.
  EXPECT_EQ(bomb.Inflate(&DefaultAllocator::Instance(), 1 << 20).length, std::size_t{1} << 20);
  EXPECT_EQ(ThrownMessage([&] { bomb.Inflate(&DefaultAllocator::Instance(), 0); }),
            "Inflated data exceeds 0 bytes.");
}

// A stream whose output is exactly one byte more than the limit fails too, also when it ends
// right there; exactly the limit passes.
TEST(BufferZlib, InflateLimitIsExact) {
  // Four characters with a ready-made stream come first, which tests the limits 3 and 4 without
  // python.
  std::vector<std::string> inputs = {"abcd"};
  std::vector<std::string> streams = {test::FromHex("789c4b4c4a4e0100" "03d8018b")};
  for (std::size_t i = 0; i < ZlibInputs().size(); ++i) {
    // For an empty input, length - 1 below would wrap around to the largest size and the limit
    // could not be exceeded.
    if (ZlibInputs()[i].empty()) continue;
    inputs.push_back(ZlibInputs()[i]);
    streams.push_back(PythonStreams()[i]);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::size_t length = inputs[i].size();
    SCOPED_TRACE(length);
    const Buffer stream = Holding(streams[i]);
    Allocator* const allocator = &DefaultAllocator::Instance();
    EXPECT_EQ(ThrownMessage([&] { stream.Inflate(allocator, length - 1); }),
              "Inflated data exceeds " + std::to_string(length - 1) + " bytes.");
    EXPECT_EQ(stream.Inflate(allocator, length).ToString(), inputs[i]);
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
