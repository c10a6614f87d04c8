#pragma once
// Helpers of the crypto tests: fixture files, bytes and their hexadecimal text, keys from
// bytes, and the openssl tool and python3 run as reference implementations. Any thread may
// call them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FormTestUtil.h"
#include "RunCommand.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Buffer.h"

namespace ostrel {
namespace crypto {
namespace test {

using util::test::CaughtFrom;
using util::test::CommandResult;
using util::test::FromHex;
using util::test::RunCommand;
using util::test::TempFile;
using util::test::ThrownBy;
using util::test::ThrownMessage;
using util::test::ToHex;

inline std::string DataPath(const std::string& name) {
  const char* source = std::getenv("NIMBRA_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/ostrel/crypto/test/data/" + name;
}

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ostrel_crypto.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadData(const std::string& name) { return ReadFile(DataPath(name)); }

// The unread bytes of a buffer.
inline std::string Unread(const util::Buffer& buffer) { return buffer.ToString(); }

// Lower-case hex digits of a tool's output, with separators, blanks and the file name of
// "openssl dgst -r" dropped.
inline std::string HexOutput(const std::string& out) {
  std::string hex;
  for (char c : out.substr(0, out.find(' '))) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

// What a command prints; a failure when it does not exit with 0.
inline std::string Tool(const std::string& command) {
  const CommandResult result = RunCommand(command);
  EXPECT_EQ(result.status, 0) << command;
  return result.out;
}

// What a python3 script prints; the script must not contain single quotes.
inline std::string Python(const std::string& script) { return Tool("python3 -c '" + script + "'"); }

inline SymmetricKey::SharedPtr KeyOf(const std::string& bytes) {
  return SymmetricKey::SharedPtr(new SymmetricKey(bytes.data(), bytes.size(), ID(), "", ""));
}

inline std::string KeyBytes(const SymmetricKey& key) {
  return std::string(reinterpret_cast<const char*>(key.GetKey()), key.GetKeyLength());
}

// count bytes of a simple pattern.
inline std::string Pattern(std::size_t count, unsigned seed = 1) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return bytes;
}

}  // namespace test
}  // namespace crypto
}  // namespace ostrel
