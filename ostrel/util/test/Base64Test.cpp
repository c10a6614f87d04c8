/*
 * Tests Base64 encoding and decoding against fixed texts, against the coreutils and OpenSSL
 * command line tools, and against bad input. The local Encode and Decode wrap the calls that
 * return a Buffer, so most cases compare plain strings. The last test uses the overloads that
 * write into memory of the caller, where the limits of that memory matter.
 */
#include "ostrel/util/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "FormTestUtil.h"
#include "MemoryTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::CommandResult;
using test::ExpectException;
using test::RunCommand;
using test::TempFile;
using test::ThrownMessage;

const std::string kInvalid = FormatErrorCode(87);

std::string Encode(const std::string& bytes, std::size_t lineLength = 64,
                   std::size_t linePad = 0) {
  return Base64::Encode(bytes.data(), bytes.size(), lineLength, linePad).ToString();
}

std::string Decode(const std::string& text) {
  return Base64::Decode(text.data(), text.size()).ToString();
}

std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // Each 32-bit number is cut to its low byte. The seed is fixed by the caller, so a failure can
  // be repeated with the same bytes.
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// What a tool writes when given a file holding input.
std::string Peer(const std::string& command, const std::string& input) {
  // The path goes last on the command line, which is why the openssl commands passed in end with
  // "-in".
  TempFile file(input);
  const CommandResult result = RunCommand(command + " " + file.Path());
  EXPECT_EQ(result.status, 0) << command;
  return result.out;
}

TEST(Base64, EncodesInLinesWithAMarginAndAFinalLineFeed) {
  // 48 bytes encode to exactly 64 characters, one full line, and must not be followed by an empty
  // line. One byte more opens a second line.
  const std::string fortyEight(48, 'x');
  std::string full;
  for (int i = 0; i < 16; ++i) full += "eHh4";
  const struct {
    std::string bytes;
    std::size_t lineLength;
    std::size_t linePad;
    std::string text;
  } cases[] = {
      {"abc", 64, 0, "YWJj\n"},
      {std::string(1, '\0'), 64, 0, "AA==\n"},
      {"ab", 64, 0, "YWI=\n"},
      {fortyEight, 64, 0, full + "\n"},
      {fortyEight + "y", 64, 0, full + "\neQ==\n"},
      {"abcdef", 3, 2, "  YWJ\n  jZG\n  Vm\n"},
      {"abc", 4, 1, " YWJj\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.bytes, c.lineLength, c.linePad), c.text);
    EXPECT_EQ(Base64::GetEncodedLength(c.bytes.data(), c.bytes.size(), c.lineLength, c.linePad),
              c.text.size());
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
  const std::string fortyNine(49, 'x');
  // 49 bytes make 17 groups of 4, so 68 characters in two lines, and two line feeds give 70. A
  // margin of 2 on both lines gives 74.
  EXPECT_EQ(Base64::GetEncodedLength(fortyNine.data(), 49, 64, 0), 70u);
  EXPECT_EQ(Base64::GetEncodedLength(fortyNine.data(), 49, 64, 2), 74u);

  const Buffer buffer = Base64::Encode("abc", 3, 64, 0);
  EXPECT_EQ(buffer.endianness, HostEndian);
  EXPECT_EQ(buffer.allocator, &DefaultAllocator::Instance());
  // The block is filled to its end, so the length computed beforehand was exact.
  EXPECT_EQ(buffer.writeOffset, buffer.length);
}

TEST(Base64, MatchesCoreutilsAndOpenSSLBothWays) {
  // The sizes cover the three remainders modulo 3, which decide the padding, and both sides of the
  // 48-byte line.
  for (const std::size_t size : {1, 2, 3, 47, 48, 49, 1000, 4097}) {
    SCOPED_TRACE(size);
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const std::string ours = Encode(bytes);
    EXPECT_EQ(ours, Peer("base64 -w 64", bytes));
    EXPECT_EQ(ours, Peer("openssl base64 -in", bytes));
    EXPECT_EQ(Peer("base64 -d", ours), bytes);
    EXPECT_EQ(Peer("openssl base64 -d -in", ours), bytes);
    // Other layouts decode the same: other line lengths, none at all.
    EXPECT_EQ(Decode(Peer("base64 -w 76", bytes)), bytes);
    EXPECT_EQ(Decode(Peer("base64 -w 0", bytes)), bytes);
  }
}

TEST(Base64, WhiteSpaceAnywhereIsSkipped) {
  EXPECT_EQ(Decode(" Y\tW\r\nJ\vj\f "), "abc");
  EXPECT_EQ(Decode("YW\nI\n=\n"), "ab");
  EXPECT_EQ(Decode("Y W = = "), "a");
  EXPECT_EQ(Base64::GetDecodedLength(" \n\t", 3), 0u);
  const Buffer empty = Base64::Decode(" \n", 2);
  EXPECT_EQ(empty.length, 0u);
  // White space alone decodes to nothing, and no block is held for it.
  EXPECT_EQ(empty.data, nullptr);
}

TEST(Base64, InvalidTextFailsWithItsPosition) {
  // Positions count from 0 and include white space, while the count in "Invalid count" leaves it
  // out: " YWJjZ \n" has 8 characters but reports 5.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"YW\nJ*", "Invalid input @ 4"},     // white space counts in the position
      {"YWJj\x80", "Invalid input @ 4"},   // high bit set
      {"A===", "Invalid input @ 3"},       // the third "="
      {"YQ==\nYQ==", "Invalid input @ 5"},  // an alphabet character after "="
      {"YQ=a", "Invalid input @ 3"},
      {"-_==", "Invalid input @ 0"},       // the URL alphabet is not this one
      {"YWJjZ", "Invalid count: 5"},
      {" YWJjZ \n", "Invalid count: 5"},
      {"==", "Invalid count: 2"},
  };
  for (const auto& c : cases) {
    // The length query must scan the text as strictly as Decode does, so both fail with the same
    // message.
    EXPECT_EQ(ThrownMessage([&] { Base64::GetDecodedLength(c.text.data(), c.text.size()); }),
              c.message)
        << c.text;
    EXPECT_EQ(ThrownMessage([&] { Decode(c.text); }), c.message) << c.text;
  }
}

TEST(Base64, ArgumentsAndOutputRoomAreChecked) {
  char out[16] = {};
  ExpectException([&] { Base64::GetEncodedLength(nullptr, 1, 64, 0); }, 87, kInvalid);
  ExpectException([&] { Base64::GetEncodedLength("a", 0, 64, 0); }, 87, kInvalid);
  ExpectException([&] { Base64::GetEncodedLength("a", 1, 0, 0); }, 87, kInvalid);
  // The encoded length of SIZE_MAX bytes does not fit in a size_t and must be refused, not
  // wrapped.
  ExpectException([&] { Base64::GetEncodedLength("a", SIZE_MAX, 64, 0); }, 87, kInvalid);
  ExpectException([&] { Base64::Encode("a", 1, 64, 0, nullptr); }, 87, kInvalid);
  ExpectException([&] { Base64::Encode(nullptr, 1, 64, 0); }, 87, kInvalid);
  ExpectException([&] { Base64::GetDecodedLength(nullptr, 4); }, 87, kInvalid);
  ExpectException([&] { Base64::Decode("YWJj", 0); }, 87, kInvalid);
  ExpectException([&] { Base64::Decode("YWJj", 4, nullptr, 8); }, 87, kInvalid);

  EXPECT_EQ(Base64::Encode("abcd", 4, 64, 0, out), 9u);
  EXPECT_EQ(std::string(out, 9), "YWJjZA==\n");
  // Never beyond the room the caller gives.
  ui8 room[3] = {'-', '-', '-'};
  // The text decodes to 4 bytes and there is room for 3. The call fails before it writes anything,
  // so the dashes survive. The exact fit of 3 bytes below is accepted.
  ExpectException([&] { Base64::Decode("YWJjZA==", 8, room, 3); }, 122, FormatErrorCode(122));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room), 3), "---");
  EXPECT_EQ(Base64::Decode("YWJj", 4, room, 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room), 3), "abc");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
