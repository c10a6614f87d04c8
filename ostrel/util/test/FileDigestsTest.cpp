/*
 * Checks file digests against the md5sum, sha1sum, sha256sum and sha512sum tools, and against
 * digests of the same bytes taken from memory. Files of chosen sizes are written to a temporary
 * folder and hashed through FromFile. A GUID made from a file has to be the MD5 of its bytes. The
 * last test separates a file that is not there from a digest size the hash rejects.
 */
#include <gtest/gtest.h>

#include <string>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/Hash.h"
#include "ostrel/util/MD5.h"
#include "ostrel/util/SHA1.h"
#include "ostrel/util/SHA2.h"

namespace ostrel {
namespace util {
namespace {

// Bytes that differ from chunk to chunk, so a lost or repeated chunk changes the digest.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 131 alone repeats every 256 bytes, so all full 4096-byte chunks would be equal; adding i /
  // 4096 shifts each by its number. Byte 0 is 0 and byte 4096 is 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

// The digest text the reference tool gives for the file.
std::string ToolDigest(const std::string& tool, const std::string& path) {
  const std::string out = test::RunCommand(tool + " " + path).out;
  // The tools print the digest, then a space and the path. The path goes into the command
  // unquoted, so it must hold no spaces.
  return out.substr(0, out.find(' '));
}

TEST(FileDigests, MatchTheReferenceToolsAtChunkEdges) {
  test::TempFolder folder;
  struct Algorithm {
    const char* tool;
    Hash::SharedPtr hash;
    std::size_t digestSize;
  };
  const Algorithm algorithms[] = {
      {"md5sum", Hash::SharedPtr(new MD5()), 16},
      {"sha1sum", Hash::SharedPtr(new SHA1()), 20},
      {"sha256sum", Hash::SharedPtr(new SHA2()), 32},
      {"sha512sum", Hash::SharedPtr(new SHA2()), 64},
  };
  // No bytes, one byte, one below, at and above 4096, and three full chunks with 17 bytes over.
  // The hash objects are reused, so each call has to start afresh.
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 3 * 4096 + 17}) {
    const std::string path = folder / ("f" + std::to_string(size));
    const std::string bytes = Pattern(size);
    test::WriteBytes(path, bytes);
    for (const Algorithm& algorithm : algorithms) {
      SCOPED_TRACE(testing::Message() << algorithm.tool << " of " << size << " bytes");
      Hash::Digest fromFile;
      algorithm.hash->FromFile(path, algorithm.digestSize, fromFile);
      EXPECT_EQ(Hash::ToString(fromFile), ToolDigest(algorithm.tool, path));
      Hash::Digest fromBuffer;
      algorithm.hash->FromBuffer(bytes.data(), bytes.size(), algorithm.digestSize, fromBuffer);
      EXPECT_EQ(fromFile, fromBuffer);
    }
  }
}

TEST(FileDigests, EmptyFilesHaveTheStandardDigests) {
  test::TempFolder folder;
  test::WriteBytes(folder / "empty", "");
  SHA2 sha2;
  // Filled beforehand, to show that old contents are replaced.
  Hash::Digest digest{1, 2, 3};
  sha2.FromFile(folder / "empty", 32, digest);
  EXPECT_EQ(Hash::ToString(digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(GUID::FromFile(folder / "empty").ToString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileDigests, GUIDOfAFileIsItsMD5) {
  test::TempFolder folder;
  test::WriteBytes(folder / "abc", "abc");
  EXPECT_EQ(GUID::FromFile(folder / "abc").ToString(), "900150983cd24fb0d6963f7d28e17f72");
  const std::string big = Pattern(10000);
  test::WriteBytes(folder / "big", big);
  EXPECT_EQ(GUID::FromFile(folder / "big"), GUID::FromBuffer(big.data(), big.size()));
}

TEST(FileDigests, FailuresAreTheFilesAndTheHashs) {
  test::TempFolder folder;
  const Exception missing = test::ThrownBy([&] { GUID::FromFile(folder / "missing"); });
  EXPECT_EQ(missing.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.message, test::PathErrorText(missing.errorCode, folder / "missing"));

  test::WriteBytes(folder / "f", "x");
  MD5 md5;
  Hash::Digest digest;
  // MD5 gives 16 bytes, so asking for 20 fails although the file is there.
  EXPECT_EQ(test::ThrownBy([&] { md5.FromFile(folder / "f", 20, digest); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
