/*
 * Exercises the RandomSource singleton against the live machine, with no fake generator behind it.
 * Bad arguments must throw, the two byte-filling calls must write the whole buffer and nothing
 * past it, and the seed call is judged by what /proc/cpuinfo says of the processor.
 */
#include "ostrel/util/RandomSource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/util/Exception.h"
#include "ostrel/util/ProcessorInfo.h"

namespace ostrel {
namespace util {
namespace {

TEST(RandomSource, InvalidArgumentsThrow87) {
  RandomSource& source = RandomSource::Instance();
  ui8 byte = 0;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { source.GetBytes(nullptr, 4); },
           [&] { source.GetBytes(&byte, 0); },
           [&] { source.GetIdentifierBytes(nullptr, 4); },
           [&] { source.GetIdentifierBytes(&byte, 0); },
           [&] { source.GetSeed(nullptr, 4); },
           [&] { source.GetSeed(&byte, 0); },
       }) {
    try {
      call();
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.errorCode, 87);
      EXPECT_EQ(exception.message, FormatErrorCode(87));
    }
  }
}

TEST(RandomSource, FillsEveryByteAskedFor) {
  RandomSource& source = RandomSource::Instance();
  using Fill = std::size_t (RandomSource::*)(void*, std::size_t);
  // Identifier bytes come in blocks of about 4 KiB: 5000 spans more than one.
  for (const Fill fill : {&RandomSource::GetBytes, &RandomSource::GetIdentifierBytes}) {
    for (std::size_t count : {1, 7, 16, 5000, 1 << 20}) {
      // The spare last byte stays zero unless a fill runs past count.
      std::vector<ui8> bytes(count + 1, 0);
      EXPECT_EQ((source.*fill)(bytes.data(), count), count);
      EXPECT_EQ(bytes[count], 0) << "wrote past the end";
      // Only 5000 and 1 << 20 reach this check. With 5000 random bytes the expected number of
      // missing values is 256 * (255/256)^5000, below one in a million, so a gap points to a part
      // left unfilled or poorly mixed.
      if (count >= 4096) {
        EXPECT_EQ(std::set<ui8>(bytes.begin(), bytes.begin() + count).size(), 256u);
      }
    }
  }
  // Two 64-bit draws, and a 4-byte and a 8-byte value: collisions would mean no randomness.
  EXPECT_NE(source.Getui64(), source.Getui64());
  EXPECT_NE(source.Getsize_t(), source.Getsize_t());
  // Two 32-bit draws may match by chance, so the sixteen need only differ somewhere.
  std::set<ui32> values;
  for (int i = 0; i < 16; ++i) values.insert(source.Getui32());
  EXPECT_GT(values.size(), 1u);
}

// Compares whole words split at white space, so a longer flag that contains the name does not
// match. A file that cannot be opened gives false.
bool CpuinfoHasFlag(const std::string& flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string word;
  while (cpuinfo >> word) {
    if (word == flag) return true;
  }
  return false;
}

// Seeds come only from a processor with RDSEED; without it the buffer is left as it was.
TEST(RandomSource, SeedsNeedTheSeedInstruction) {
  const bool hasRdseed = ProcessorInfo::Instance().HasRDSEED();
  EXPECT_EQ(hasRdseed, CpuinfoHasFlag("rdseed"));
  std::vector<ui8> seed(64, 0xA5);
  const std::size_t filled = RandomSource::Instance().GetSeed(seed.data(), seed.size());
  if (!hasRdseed) {
    EXPECT_EQ(filled, 0u);
    EXPECT_EQ(seed, std::vector<ui8>(64, 0xA5));
  } else {
    EXPECT_LE(filled, seed.size());
    // GetSeed may deliver fewer bytes than asked, even none, so a changed buffer is expected only
    // when it reports some.
    if (filled > 0) {
      EXPECT_NE(seed, std::vector<ui8>(64, 0xA5));
    }
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
