/*
 * Checks a 16-byte identifier in its text forms, as an MD5 digest, in its ordering, in its binary
 * form and as a source of random ids. Fixed expectations start from Sequence, whose bytes reveal
 * any change of order, while random values and digests are compared with what Python's uuid and
 * hashlib print for the same input. The random tests look at many ids together, made by several
 * threads and on both sides of a fork, because a repeat or a stuck bit shows only across a set.
 */
#include "ostrel/util/GUID.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "RunCommand.h"
#include "TestStream.h"
#include "ThrownBy.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::RunCommand;
using test::TempFile;
using test::TestStream;
using test::ThrownBy;

// Byte i holds the value i, so a swapped or misplaced byte shows in the text at once.
GUID Sequence() {
  GUID guid;
  for (ui8 i = 0; i < GUID::SIZE; ++i) guid.data[i] = i;
  return guid;
}

// The script stands in single quotes for the shell and so must contain none. arguments brings its
// own leading space, as nothing is put between the two.
std::string Python(const std::string& script, const std::string& arguments) {
  const test::CommandResult result = RunCommand("python3 -c '" + script + "'" + arguments);
  EXPECT_EQ(result.status, 0) << script;
  return result.out;
}

TEST(GUIDText, FormsOfTheSequenceZeroToFifteen) {
  const GUID guid = Sequence();
  EXPECT_EQ(guid.ToString(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(guid.ToString(true), "000102030405060708090A0B0C0D0E0F");
  // Dashes follow bytes 4, 6, 8 and 10, and the bytes stay in storage order. Windows would print
  // the first three groups as little-endian numbers, beginning with 03020100.
  EXPECT_EQ(guid.ToDashedString(false), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(guid.ToDashedString(true), "00010203-0405-0607-0809-0A0B0C0D0E0F");

  // Parsing accepts both cases, even mixed in one text, while the flag decides whether dashes are
  // required.
  for (const auto& [text, dashed] : std::vector<std::pair<std::string, bool>>{
           {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
           {"00010203-0405-0607-0809-0A0B0C0D0E0F", true},
           {"000102030405060708090A0b0C0d0E0f", false},
       }) {
    EXPECT_EQ(GUID::FromString(text, dashed), guid) << text;
  }
}

TEST(GUIDText, EmptyTextIsAllOnesInBothForms) {
  EXPECT_EQ(GUID::FromString("", false).ToString(), std::string(32, 'f'));
  EXPECT_EQ(GUID::FromString("", true).ToString(), std::string(32, 'f'));
}

TEST(GUIDText, MalformedTextIsAnInvalidArgument) {
  // The last two texts are 32 bytes long, so checking the length is not enough: one has 30 digits
  // and a two-byte character, the other a leading space that parsers such as strtol would skip.
  const struct {
    std::string text;
    bool dashed;
  } cases[] = {
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", false},  // dashed text, plain form asked
      {"000102030405060708090a0b0c0d0e0f", true},       // plain text, dashed form asked
      {"00010203-0405-0607-080900a0b0c0d0e0f", true},   // a digit where a dash belongs
      {"00010203-0405-0607-0809-0a0b0c0d0e0-", true},   // a dash where a digit belongs
      {"000102030405060708090a0b0c0d0e0g", false},      // not a hex digit
      {"000102030405060708090a0b0c0d0e0", false},       // 31 digits
      {"000102030405060708090a0b0c0d0e0f0", false},     // 33 digits
      {"000102030405060708090a0b0c0d0e\xc3\xa9", false},
      {" 00102030405060708090a0b0c0d0e0f", false},
  };
  for (const auto& c : cases) {
    const Exception exception = ThrownBy([&] { GUID::FromString(c.text, c.dashed); });
    EXPECT_EQ(exception.errorCode, 87) << c.text;
    EXPECT_EQ(exception.message, FormatErrorCode(87));
  }
}

// Python's uuid keeps the 16 bytes in text order too, so both text forms must agree with it.
TEST(GUIDText, RandomGUIDsMatchPythonUuidTexts) {
  std::string arguments;
  std::vector<GUID> guids;
  for (int i = 0; i < 20; ++i) {
    guids.push_back(GUID::FromRandom());
    // Even rounds pass capitals and odd ones small letters; fromhex reads both.
    arguments += " " + guids.back().ToString(i % 2 == 0);
  }
  const std::string out = Python(
      "import sys, uuid\n"
      "for h in sys.argv[1:]: u = uuid.UUID(bytes=bytes.fromhex(h)); print(u.hex, u)",
      arguments);
  std::string expected;
  for (const GUID& guid : guids) {
    // Python prints small letters, so this also pins the default case of both text forms. The two
    // checks below take the capital forms back to the same value.
    expected += guid.ToString() + " " + guid.ToDashedString() + "\n";
    EXPECT_EQ(GUID::FromString(guid.ToDashedString(true), true), guid);
    EXPECT_EQ(GUID::FromString(guid.ToString(true), false), guid);
  }
  EXPECT_EQ(out, expected);
}

TEST(GUIDDigest, IsTheMD5OfTheBytes) {
  EXPECT_EQ(GUID::FromBuffer("abc", 3).ToString(), "900150983cd24fb0d6963f7d28e17f72");
  // The empty message has the standard digest, whether or not a pointer is given.
  EXPECT_EQ(GUID::FromBuffer("", 0).ToString(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GUID::FromBuffer(nullptr, 0).ToString(), "d41d8cd98f00b204e9800998ecf8427e");
  // A null pointer is accepted only with length 0; with 5 bytes promised it is refused and not
  // read.
  EXPECT_EQ(ThrownBy([] { GUID::FromBuffer(nullptr, 5); }).errorCode, 87);
}

TEST(GUIDDigest, AgreesWithPythonHashlib) {
  // The files stay alive until after the Python call, which opens them by path.
  std::vector<std::unique_ptr<TempFile>> files;
  std::string paths, expected;
  // MD5 appends one marker byte and an 8-byte length, then fills up to 64. 55 bytes just fit one
  // block (55 + 1 + 8 = 64), 56 need a second, and 64 and 65 lie at the block boundary itself.
  for (std::size_t length : {1, 55, 56, 57, 64, 65, 1000, 100000}) {
    std::string bytes(length, '\0');
    // The pattern repeats after 251 bytes, which is no multiple of 64, so neighboring blocks
    // differ and a block hashed twice or skipped changes the digest.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    files.push_back(std::make_unique<TempFile>(bytes));
    paths += " " + files.back()->Path();
    expected += GUID::FromBuffer(bytes.data(), bytes.size()).ToString() + "\n";
  }
  EXPECT_EQ(Python("import hashlib, sys\n"
                   "for p in sys.argv[1:]: print(hashlib.md5(open(p, \"rb\").read()).hexdigest())",
                   paths),
            expected);
}

TEST(GUIDValue, OrdersByUnsignedBytesFromTheFirst) {
  GUID low, high;
  // The largest last byte must not outweigh the first: low is 00...FF and still sorts below mid,
  // 7F...00.
  low.data[15] = 0xFF;
  high.data[0] = 0x80;  // unsigned: 0x80 is above 0x7F
  GUID mid;
  mid.data[0] = 0x7F;
  EXPECT_LT(low, mid);
  EXPECT_LT(mid, high);
  EXPECT_GT(high, low);
  EXPECT_LE(low, low);
  EXPECT_GE(high, high);
  EXPECT_NE(low, high);
  EXPECT_EQ(Sequence(), Sequence());
}

TEST(GUIDValue, BinaryFormIsTheSixteenBytesInEitherOrder) {
  // The stream's byte order swaps numbers, but an id is a plain run of bytes and has to look the
  // same in both.
  for (Endianness order : {LittleEndian, BigEndian}) {
    TestStream stream(order);
    stream << Sequence();
    EXPECT_EQ(test::ToHex(stream.bytes), "000102030405060708090a0b0c0d0e0f");
    GUID back;
    stream >> back;
    EXPECT_EQ(back, Sequence());
  }

  // One byte short of an id: a partial read must throw and not pass as a value.
  TestStream truncated(HostEndian, std::string(15, 'x'));
  GUID guid;
  const Exception readFailure = ThrownBy([&] { truncated >> guid; });
  EXPECT_EQ(readFailure.errorCode, -1);
  EXPECT_EQ(readFailure.message, "Read (guid.data, 16) != 16");

  TestStream full;
  // Room for 10 of the 16 bytes, so the write comes up short. What guid holds after the failed
  // read does not matter here.
  full.capacity = 10;
  const Exception writeFailure = ThrownBy([&] { full << guid; });
  EXPECT_EQ(writeFailure.errorCode, -1);
  EXPECT_EQ(writeFailure.message, "Write (guid.data, 16) != 16");
}

// Every one of the 128 bits takes both values across the GUIDs: all 16 bytes are random, none
// is stamped with a fixed version or variant.
TEST(GUIDRandom, DistinctAndEveryBitVaries) {
  std::vector<std::vector<GUID>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& guids : perThread) {
    // Each thread fills a vector of its own, so no lock is needed here. perThread is not resized
    // while they run, which keeps the references valid.
    threads.emplace_back([&guids] {
      for (int i = 0; i < 500; ++i) guids.push_back(GUID::FromRandom());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<GUID> distinct;
  // anyOnes gathers the bits that were ever 1, and allOnes keeps those that were 1 in each id. A
  // bit stuck at 0 stays 0 in the first, one stuck at 1 stays 1 in the second. Over 2000 ids
  // chance cannot realistically cause either.
  GUID anyOnes, allOnes = GUID::FromString("", false);
  for (const auto& guids : perThread) {
    for (const GUID& guid : guids) {
      distinct.insert(guid);
      for (std::size_t i = 0; i < GUID::SIZE; ++i) {
        anyOnes.data[i] |= guid.data[i];
        allOnes.data[i] &= guid.data[i];
      }
    }
  }
  EXPECT_EQ(distinct.size(), 2000u);
  EXPECT_EQ(anyOnes.ToString(), std::string(32, 'f'));
  EXPECT_EQ(allOnes.ToString(), std::string(32, '0'));
}

// The random bytes of ids are drawn ahead in blocks: a child forked while its parent holds
// unused ones must draw its own. More ids than one block holds, so that both sides refill too.
TEST(GUIDRandom, AForkedChildNeverRepeatsItsParentsIds) {
  constexpr int COUNT = 600;
  GUID::FromRandom();  // the parent now holds a block with bytes to spare
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit, so it neither returns into the test runner nor runs the
  // parent's exit handlers.
  if (child == 0) {
    close(ends[0]);
    for (int i = 0; i < COUNT; ++i) {
      const GUID guid = GUID::FromRandom();
      if (write(ends[1], guid.data, GUID::SIZE) != static_cast<ssize_t>(GUID::SIZE)) _exit(1);
    }
    _exit(0);
  }
  // While the parent held this end open, the read loop below would never see the end of the pipe
  // and would hang.
  close(ends[1]);
  std::set<GUID> parents;
  for (int i = 0; i < COUNT; ++i) parents.insert(GUID::FromRandom());
  std::vector<GUID> children;
  GUID guid;
  while (read(ends[0], guid.data, GUID::SIZE) == static_cast<ssize_t>(GUID::SIZE)) {
    children.push_back(guid);
  }
  close(ends[0]);
  int status = 0;
  // The child is waited for after the pipe is drained, so it can never be stuck on a full pipe
  // while the parent waits.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(children.size(), static_cast<std::size_t>(COUNT));
  // A set drops duplicates, so this size also shows that the parent did not repeat an id of its
  // own.
  EXPECT_EQ(parents.size(), static_cast<std::size_t>(COUNT));
  for (const GUID& made : children) EXPECT_EQ(parents.count(made), 0u) << made.ToString();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
