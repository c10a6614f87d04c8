/*
 * Checks the digest classes behind Hash::Get against command-line tools that compute the same
 * algorithms, then checks their start and finish rules, hex text and registry. The suite setup
 * writes every message prefix to a temporary file, runs each tool once over all the files and
 * keeps the printed digests by tool and length. The peer tests digest the same bytes in memory,
 * whole or in pieces, and compare hex text with hex text. A digest object goes through Init,
 * Update and Final in that order, and one that is not started must throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Hash.h"
#include "ostrel/util/MD5.h"
#include "ostrel/util/SHA1.h"
#include "ostrel/util/SHA2.h"
#include "ostrel/util/SHA3.h"

namespace ostrel {
namespace util {
namespace {

// Every algorithm and size, with the reference tool that digests files the same way.
struct Algorithm {
  // The registry key for Hash::Get. Several rows share a class, so digestSize selects the variant.
  const char* className;
  std::size_t digestSize;
  std::size_t blockSize;  // block (or SHA-3 rate) in bytes
  // The start of a command line, to which the file paths are appended. It is also the key of the
  // reference digests, so each row needs its own.
  const char* tool;
};

// The SHA-3 rates are 200 bytes less twice the digest size: 200 - 2 * 28 = 144 for the shortest
// digest, 200 - 2 * 64 = 72 for the longest.
const Algorithm ALGORITHMS[] = {
    {"MD5", 16, 64, "md5sum"},
    {"SHA1", 20, 64, "sha1sum"},
    {"SHA2", 28, 64, "sha224sum"},
    {"SHA2", 32, 64, "sha256sum"},
    {"SHA2", 48, 128, "sha384sum"},
    {"SHA2", 64, 128, "sha512sum"},
    {"SHA3", 28, 144, "openssl dgst -sha3-224"},
    {"SHA3", 32, 136, "openssl dgst -sha3-256"},
    {"SHA3", 48, 104, "openssl dgst -sha3-384"},
    {"SHA3", 64, 72, "openssl dgst -sha3-512"},
};

// Both the code and the whole message must match. An exception of another type is not caught here
// and goes on to the test framework.
void ExpectException(const std::function<void()>& action, OSTREL_UTIL_ERROR_CODE code,
                     const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(code, e.errorCode);
    EXPECT_EQ(message, e.message);
  }
}

// The messages digested against the tools: every length from 0 to 300 (all block and rate
// edges of one and two blocks) and one of several blocks, as prefixes of the same bytes.
class PeerDigests : public ::testing::Test {
 protected:
  // Not a multiple of any block size in the table: with 64-byte blocks it is 15 whole blocks and
  // 40 bytes, with 128-byte blocks 7 and 104.
  static constexpr std::size_t LONGEST = 1000;

  static void SetUpTestSuite() {
    message = new std::string(LONGEST, '\0');
    ui32 x = 12345;
    for (char& c : *message) {
      x = x * 1103515245 + 12345;
      // Takes bits 16 to 23, because the low bits of such a generator repeat quickly: the lowest
      // one merely alternates. The fixed seed gives the same message in every run.
      c = static_cast<char>(x >> 16);
    }
    lengths = new std::vector<std::size_t>;
    for (std::size_t n = 0; n <= 300; ++n) lengths->push_back(n);
    lengths->push_back(LONGEST);
    reference = new std::map<std::string, std::map<std::size_t, std::string>>;

    // Holds the files until the function ends, so that they outlive every command that reads them.
    std::vector<std::unique_ptr<test::TempFile>> files;
    // Leads from a printed path back to the message length, so the results do not depend on the
    // order of the output lines.
    std::map<std::string, std::size_t> lengthOfPath;
    std::string paths;
    for (std::size_t n : *lengths) {
      files.push_back(std::make_unique<test::TempFile>(message->substr(0, n)));
      lengthOfPath[files.back()->Path()] = n;
      paths += " " + files.back()->Path();
    }
    for (const Algorithm& algorithm : ALGORITHMS) {
      // One process digests all 302 files, instead of one process for each file and algorithm.
      const test::CommandResult result = test::RunCommand(std::string(algorithm.tool) + paths);
      ASSERT_EQ(0, result.status) << algorithm.tool;
      std::istringstream lines(result.out);
      for (std::string line; std::getline(lines, line);) {
        // coreutils: "<hex>  <path>"; openssl: "SHA3-256(<path>)= <hex>".
        std::string path, hex;
        const std::size_t open = line.find('(');
        // In "SHA3-256(m)= 00ff" the parenthesis opens at 8 and closes at 10, so the path is the
        // one character at 9 and the digest starts at 13.
        if (open != std::string::npos && line.find(")= ") != std::string::npos) {
          const std::size_t close = line.rfind(")= ");
          path = line.substr(open + 1, close - open - 1);
          hex = line.substr(close + 3);
        } else {
          hex = line.substr(0, line.find(' '));
          path = line.substr(line.find("  ") + 2);
        }
        // An unknown path stops the setup here; otherwise the lookup below would quietly add it
        // with length 0.
        ASSERT_TRUE(lengthOfPath.count(path)) << line;
        (*reference)[algorithm.tool][lengthOfPath[path]] = hex;
      }
      // Lengths are the map's keys, so a file the tool left out shows as a smaller count.
      ASSERT_EQ(lengths->size(), (*reference)[algorithm.tool].size()) << algorithm.tool;
    }
  }

  static void TearDownTestSuite() {
    delete message;
    delete lengths;
    delete reference;
  }

  static const std::string& Expected(const Algorithm& algorithm, std::size_t length) {
    // The subscript would add an empty text for a missing length; the setup has already checked
    // that each tool gave all of them.
    return (*reference)[algorithm.tool][length];
  }

  static const ui8* Bytes() { return reinterpret_cast<const ui8*>(message->data()); }

  static std::string* message;
  static std::vector<std::size_t>* lengths;
  // tool -> message length -> hexadecimal digest
  static std::map<std::string, std::map<std::size_t, std::string>>* reference;
};

std::string* PeerDigests::message = nullptr;
std::vector<std::size_t>* PeerDigests::lengths = nullptr;
std::map<std::string, std::map<std::size_t, std::string>>* PeerDigests::reference = nullptr;

TEST_F(PeerDigests, WholeBuffersMatchTools) {
  for (const Algorithm& algorithm : ALGORITHMS) {
    SCOPED_TRACE(algorithm.tool);
    // One object for every length: each Init must start from a clean state.
    const Hash::SharedPtr hash = Hash::Get(algorithm.className);
    ASSERT_TRUE(hash);
    for (std::size_t length : *lengths) {
      Hash::Digest digest;
      hash->FromBuffer(Bytes(), length, algorithm.digestSize, digest);
      ASSERT_EQ(algorithm.digestSize, digest.size());
      EXPECT_EQ(Expected(algorithm, length), Hash::ToString(digest)) << "length " << length;
    }
  }
}

TEST_F(PeerDigests, EmptyInputGivesTheEmptyMessageDigest) {
  for (const Algorithm& algorithm : ALGORITHMS) {
    SCOPED_TRACE(algorithm.tool);
    const Hash::SharedPtr hash = Hash::Get(algorithm.className);
    for (const void* buffer :
         {static_cast<const void*>(Bytes()), static_cast<const void*>(nullptr)}) {
      // Starts with stale bytes, which must be replaced and not appended to.
      Hash::Digest digest(3, 0xaa);
      hash->FromBuffer(buffer, 0, algorithm.digestSize, digest);
      EXPECT_EQ(Expected(algorithm, 0), Hash::ToString(digest));
    }
    Hash::Digest digest;
    // A null buffer is accepted only with length 0.
    ExpectException([&] { hash->FromBuffer(nullptr, 5, algorithm.digestSize, digest); }, 87,
                    FormatErrorCode(87));
  }
}

TEST_F(PeerDigests, PiecewiseUpdatesMatchTools) {
  for (const Algorithm& algorithm : ALGORITHMS) {
    const std::size_t b = algorithm.blockSize;
    // Piece sizes, used in turn: single bytes, pieces that end just before, on and just after
    // a block boundary, several blocks at once, and empty updates in between.
    const std::vector<std::vector<std::size_t>> patterns = {
        {1},
        {b - 1, 1, b, 0, b + 1, 2 * b - 1},
        {3, b + 5, 2 * b + 7, 0, b - 3},
        {b / 2, b / 2 - 1, 2, 3 * b},
    };
    // Both lengths must be among those the setup digested, or there is nothing to compare with.
    for (std::size_t length : {std::size_t{300}, LONGEST}) {
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE(std::string(algorithm.tool) + ", length " + std::to_string(length) +
                     ", pattern " + std::to_string(p));
        const Hash::SharedPtr hash = Hash::Get(algorithm.className);
        // A restarted digest forgets what came before.
        hash->Init(algorithm.digestSize);
        // Leaves work behind for the next Init to drop: 77 bytes fill a whole block where blocks
        // have 64 or 72 bytes, and only part of one in the larger sizes.
        hash->Update(Bytes() + 1, 77);
        hash->Init(algorithm.digestSize);
        std::size_t done = 0;
        for (std::size_t i = 0; done < length; ++i) {
          // The last piece is cut to what is left. With 64-byte blocks and length 300, the second
          // pattern gives 63, 1, 64, 0 and 65, which makes 193, and then 107 instead of 127.
          const std::size_t piece = std::min(patterns[p][i % patterns[p].size()], length - done);
          hash->Update(Bytes() + done, piece);
          hash->Update(nullptr, 9);  // adds nothing
          done += piece;
        }
        // Longer than any digest, so Final must shrink the vector as well as overwrite it.
        Hash::Digest digest(100, 0xaa);
        hash->Final(digest);
        EXPECT_EQ(Expected(algorithm, length), Hash::ToString(digest));
      }
    }
  }
}

// A published test vector, which needs no outside tool.
TEST(HashTest, KnownAnswer) {
  const std::string abc = "abc";
  MD5 md5;
  Hash::Digest digest;
  md5.FromBuffer(abc.data(), abc.size(), 16, digest);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hash::ToString(digest));
}

TEST(HashTest, NamesAndDigestSizes) {
  struct Case {
    const char* className;
    std::vector<std::string> names;  // GetName of each size, in GetDigestSizes order
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"MD5", {"MD5"}, {16}},
      {"SHA1", {"SHA1"}, {20}},
      {"SHA2", {"SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"}, {28, 32, 48, 64}},
      {"SHA3", {"SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512"}, {28, 32, 48, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    const Hash::SharedPtr hash = Hash::Get(c.className);
    ASSERT_TRUE(hash);
    // The 5 must survive: GetDigestSizes appends to the vector and does not clear it.
    std::vector<std::size_t> sizes = {5};
    hash->GetDigestSizes(sizes);
    std::vector<std::size_t> expected = {5};
    expected.insert(expected.end(), c.sizes.begin(), c.sizes.end());
    EXPECT_EQ(expected, sizes);
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(c.names[i], hash->GetName(c.sizes[i]));
  }
}

TEST(HashTest, UnstartedObjectsRefuseToRun) {
  struct Case {
    const char* className;
    std::size_t badSize;
    std::size_t recordedSize;  // what the refusal names after Init (badSize)
  };
  // After a refused Init, SHA2 names the refused size in later errors, while the other classes
  // name 0.
  const Case cases[] = {
      {"MD5", 20, 0}, {"MD5", 0, 0},    {"SHA1", 16, 0}, {"SHA2", 20, 20},
      {"SHA2", 0, 0}, {"SHA2", 65, 65}, {"SHA3", 20, 0}, {"SHA3", 0, 0},
  };
  const ui8 byte = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.badSize));
    const Hash::SharedPtr hash = Hash::Get(c.className);
    Hash::Digest digest;
    // Never started.
    ExpectException([&] { hash->Update(&byte, 1); }, -1, "Unsupported digest size: 0");
    ExpectException([&] { hash->Final(digest); }, -1, "Unsupported digest size: 0");
    // A refused size leaves the object unstarted, even after a good start.
    std::vector<std::size_t> sizes;
    hash->GetDigestSizes(sizes);
    // A good start first, so that the refused Init has a running digest to end.
    hash->Init(sizes.front());
    ExpectException([&] { hash->Init(c.badSize); }, 87, FormatErrorCode(87));
    const std::string refusal = "Unsupported digest size: " + std::to_string(c.recordedSize);
    ExpectException([&] { hash->Update(&byte, 1); }, -1, refusal);
    ExpectException([&] { hash->Final(digest); }, -1, refusal);
    // Final ends the digest: a new Init is needed.
    hash->Init(sizes.front());
    // Final straight after Init is allowed and gives a digest of full size.
    hash->Final(digest);
    EXPECT_EQ(sizes.front(), digest.size());
    ExpectException([&] { hash->Update(&byte, 1); }, -1, "Unsupported digest size: 0");
    ExpectException([&] { hash->Final(digest); }, -1, "Unsupported digest size: 0");
  }
}

TEST(HashTest, HexText) {
  // Text is written in lower case but read in either case. An empty digest and an odd number of
  // digits give code 87, while a character that is not a hex digit has its own message.
  EXPECT_EQ("00ab10ff", Hash::ToString({0x00, 0xab, 0x10, 0xff}));
  EXPECT_EQ((Hash::Digest{0x00, 0xab, 0x10, 0xff}), Hash::FromString("00AB10ff"));
  ExpectException([] { Hash::ToString({}); }, 87, FormatErrorCode(87));
  ExpectException([] { Hash::FromString("0g"); }, -1, "hexBuffer is not a hex encoded buffer.");
  ExpectException([] { Hash::FromString("abc"); }, 87, FormatErrorCode(87));
}

// Exposes the registration step to check duplicates.
struct Registrar : Hash {
  using Hash::Register;
};

TEST(HashTest, RegistryCreatesByClassName) {
  std::vector<std::string> types = {"x"};
  // Type names are appended too, after the "x" already there.
  Hash::GetTypes(types);
  EXPECT_EQ((std::vector<std::string>{"x", "MD5", "SHA1", "SHA2", "SHA3"}), types);

  const Hash::SharedPtr sha2 = Hash::Get("SHA2");
  EXPECT_NE(nullptr, dynamic_cast<SHA2*>(sha2.Get()));
  EXPECT_NE(nullptr, dynamic_cast<MD5*>(Hash::Get("MD5").Get()));
  EXPECT_NE(nullptr, dynamic_cast<SHA1*>(Hash::Get("SHA1").Get()));
  EXPECT_NE(nullptr, dynamic_cast<SHA3*>(Hash::Get("SHA3").Get()));
  EXPECT_NE(sha2, Hash::Get("SHA2"));  // a new object each time
  // The lookup is exact: case matters, and the names GetName gives to single sizes are not keys.
  for (const char* unknown : {"SHA2-256", "md5", "", "SHA256"})
    EXPECT_FALSE(Hash::Get(unknown)) << unknown;

  // Registration runs once however often it is asked for.
  Hash::StaticInit();
  MD5::StaticInit();
  SHA3::StaticInit();
  ExpectException([] { Registrar::Register("MD5", [] { return Hash::SharedPtr(new MD5); }); }, -1,
                  "'MD5' is already registered.");
  types.clear();
  Hash::GetTypes(types);
  // The refused duplicate left the four entries as they were.
  EXPECT_EQ(4u, types.size());
}

TEST(HashTest, FirstUseFromManyThreads) {
  // Each test runs in a fresh process, so this is the registry's first use.
  std::atomic<int> ready{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  const int count = 8;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      // Each thread waits until all eight have arrived, so that their calls to Hash::Get overlap
      // as closely as possible.
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      const Hash::SharedPtr hash = Hash::Get("SHA3");
      if (hash) found.fetch_add(1);
    });
  }
  // The threads use the counters by reference, so they must end before the result is read and the
  // counters go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count, found.load());
}

}  // namespace
}  // namespace util
}  // namespace ostrel
