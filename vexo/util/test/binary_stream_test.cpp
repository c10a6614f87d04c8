// Binary file streams: chunked reads to the end of files of several sizes, exact reads, 64-bit
// sizes, writes and their failures, and every misuse's message.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "FileTestUtil.h"
#include "vexo/util/binary_input_stream.h"
#include "vexo/util/binary_output_stream.h"
#include "vexo/util/binary_stream_exception.h"

namespace vexo::util {
namespace {

using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;

// The bytes repeat every 251, a prime, so a lost or repeated block shows unless its length is a
// multiple of 251.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The message of what call throws; empty when it throws nothing.
std::string failure_of(const std::function<void()>& call) {
  // Other exception types are not caught here and fail the test. A call that throws nothing gives
  // an empty text, which matches none of the expected messages.
  try {
    call();
  } catch (const binary_stream_exception& e) {
    return e.what();
  }
  return std::string();
}

TEST(BinaryInputStream, ReadsChunksUntilTheEnd) {
  TempDir dir;
  constexpr std::size_t chunk = binary_input_stream::chunk_size;
  struct size_case {
    std::size_t size;
    std::size_t chunks;  // read_chunk calls until eof, the last one possibly empty
  };
  // The end is noticed only when a read comes up short. A file of chunk - 1 bytes therefore takes
  // one call, while one of exactly chunk bytes takes a second, empty read; even an empty file
  // needs one call.
  const size_case cases[] = {{0, 1}, {1, 1}, {chunk - 1, 1}, {chunk, 2}, {2 * chunk + 3, 3}, {3 * chunk, 4}};
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    WriteBytes(dir / "in", pattern(c.size));
    // Each size goes through both overloads, the one that fills a string and the one that returns
    // it.
    for (const bool filling : {false, true}) {
      binary_input_stream in(dir / "in");
      in.open();
      std::string all;
      std::size_t calls = 0;
      while (!in.eof()) {
        ++calls;
        if (filling) {
          // Leftover text shows that read_chunk replaces the string, even when it reads nothing.
          std::string piece = "stale";
          const bool got = in.read_chunk(piece);
          EXPECT_EQ(got, !piece.empty());
          all += piece;
        } else {
          all += in.read_chunk();
        }
      }
      EXPECT_EQ(all, pattern(c.size));
      EXPECT_EQ(calls, c.chunks);
    }
  }
}

TEST(BinaryInputStream, ReadExactlyWantsEveryByte) {
  TempDir dir;
  WriteBytes(dir / "in", "0123456789");
  binary_input_stream in(dir / "in");
  in.open();
  std::string buffer(8, '.');
  EXPECT_EQ(in.read_exactly(buffer, 4), 4u);
  // Only the requested four bytes are overwritten, and the buffer keeps its size.
  EXPECT_EQ(buffer, "0123....");
  // Six bytes are left in the file, so a request for 8 falls short although the buffer has room
  // for it.
  EXPECT_EQ(failure_of([&] { in.read_exactly(buffer, 8); }), "Did not read expected number of bytes!");
  EXPECT_EQ(failure_of([&] { in.read_exactly(buffer, 9); }), "Did not read expected number of bytes!")
      << "a buffer too small for the request";
}

TEST(BinaryInputStream, SizeIsSixtyFourBitsAndKeepsThePosition) {
  TempDir dir;
  const std::string path = dir / "sparse";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::int64_t five_gib = 5LL << 30;
  // Extends the file without writing data, so the test needs little disk space for a size of
  // 5368709120, which does not fit in 32 bits.
  ASSERT_EQ(ftruncate(fd, five_gib), 0);
  ::close(fd);
  binary_input_stream in(path);
  in.open();
  std::string first(3, '\0');
  // Moves the position off the start before size is called.
  in.read_exactly(first, 3);
  EXPECT_EQ(in.size(), five_gib);
  // Had size left the position at the end of the file, this read would be empty.
  EXPECT_EQ(in.read_chunk().size(), binary_input_stream::chunk_size) << "reading goes on where it was";
}

TEST(BinaryInputStream, AReadErrorIsNotTheEndOfTheFile) {
  // Reading this process's memory at address 0 fails with an I/O error.
  binary_input_stream in("/proc/self/mem");
  in.open();
  EXPECT_EQ(failure_of([&] { in.read_chunk(); }), "Failed to read data from file!");
  // A loop that runs until eof must not take a failed read for a complete file.
  EXPECT_FALSE(in.eof());
}

TEST(BinaryOutputStream, WritesEverythingAndReportsTheClose) {
  TempDir dir;
  binary_output_stream out(dir / "out");
  out.open();
  // An empty write is accepted and adds nothing to the output.
  out.write("");
  out.write(pattern(300000));
  out.write("tail", 4);
  out.close();
  EXPECT_EQ(ReadBytes(dir / "out"), pattern(300000) + "tail");
}

TEST(BinaryOutputStream, AFullDiskFailsTheCloseNotSilently) {
  binary_output_stream out("/dev/full");
  // This device opens normally but refuses written data as if the disk were full, so the error
  // appears only when close flushes the buffer.
  out.open();
  out.write("buffered");  // taken by the stream's buffer
  EXPECT_EQ(failure_of([&] { out.close(); }), "Failed to close file!");
}

TEST(BinaryStream, OpenFailuresAndMisuseHaveTheirMessages) {
  TempDir dir;
  binary_output_stream out(dir / "missing/out");
  // The parent folder does not exist, so the file cannot be created. The calls that follow show
  // that a stream whose open failed counts as not open, even for close.
  EXPECT_EQ(failure_of([&] { out.open(); }), "Failed to open file!");
  EXPECT_EQ(failure_of([&] { out.write("x"); }), "File must be open for write() to work!");
  EXPECT_EQ(failure_of([&] { out.write("x", 1); }), "File must be open for write() to work!");
  EXPECT_EQ(failure_of([&] { out.close(); }), "File must be open for close() to work!");

  binary_input_stream in(dir / "in");
  EXPECT_EQ(failure_of([&] { in.read_chunk(); }), "File must be open for read_chunk() to work!");
  std::string buffer(4, '\0');
  EXPECT_EQ(failure_of([&] { in.read_chunk(buffer); }), "File must be open for read_chunk() to work!");
  EXPECT_EQ(failure_of([&] { in.read_exactly(buffer, 1); }), "File must be open for read_exactly() to work!");
  EXPECT_EQ(failure_of([&] { in.size(); }), "Cannot determine file size if file is not open!");
  // The file has not been written yet; the same stream object opens it below once it exists.
  EXPECT_EQ(failure_of([&] { in.open(); }), "Failed to open file!");
  // A failed open may be tried again; a second open of an open stream is refused.
  WriteBytes(dir / "in", "abc");
  in.open();
  EXPECT_EQ(failure_of([&] { in.open(); }), "File already open!");
  EXPECT_EQ(in.read_chunk(), "abc") << "the open stream stayed as it was";
}

}  // namespace
}  // namespace vexo::util
