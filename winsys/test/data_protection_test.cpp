/*
 * Checks that data protected with the machine key comes back unchanged, and that altered blobs and
 * unsuitable key files are refused. A blob is a 4-byte header, a 12-byte IV, the AES-GCM
 * ciphertext and a 16-byte tag, with header and entropy authenticated but not encrypted. The first
 * protect call creates the 32-byte key file under the machine root, and later calls in either
 * direction read it. Each test has a root of its own, so it starts without a key. Python's AES-GCM
 * serves as an independent check of the layout.
 */
#include "winsys/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoped_machine_root.h"
#include "test_processes.h"
#include "winsys/errors.h"

namespace {

using winsys_test::run;

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file on return.
// An existing file is overwritten in place and keeps its mode, which the key file cases rely on.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The casts keep bytes from 0x80 up from becoming negative indexes where char is signed: 0xfe
// gives 15 and 14, so "fe".
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<unsigned char>(c) >> 4];
    text += digits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

// Comparing i + 1 with the size ignores an odd last digit and also holds for empty text, where
// size() - 1 would wrap.
std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}


// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// test goes on with whatever is in blob.
std::string protect(const std::string& data, const std::string& entropy = {}) {
  std::string blob;
  EXPECT_EQ(winsys::protect_data(data, entropy, blob), winsys::ERROR_SUCCESS);
  return blob;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  winsys_test::scoped_machine_root root;
};

TEST_F(DataProtectionTest, DataOfAnySizeComesBackWithItsEntropy) {
  struct Case {
    std::string data;
    std::string entropy;
  };
  // The row with zero bytes passes explicit lengths, since a plain literal would end at its first
  // zero and become an empty string.
  const Case cases[] = {
      {"", ""},
      {"p", ""},
      {"channel password", "pipeline"},
      {std::string("\0\x01\xff\0", 4), std::string("\0", 1)},
      {std::string(2500000, 'k'), "depot key"},  // goes to the cipher in pieces
  };
  for (const Case& c : cases) {
    const std::string blob = protect(c.data, c.entropy);
    // The 32 extra bytes are header 4, IV 12 and tag 16. Empty data therefore gives a blob of 32
    // bytes and "p" one of 33.
    EXPECT_EQ(blob.size(), c.data.size() + 32);
    EXPECT_EQ(blob.compare(0, 4, "NDP\x01"), 0);
    // Shorter data is skipped because a byte or two could turn up in the ciphertext by chance.
    if (c.data.size() >= 16) {
      EXPECT_EQ(blob.find(c.data.substr(0, 16)), std::string::npos);
    }
    std::string data = "stale";
    EXPECT_EQ(winsys::unprotect_data(blob, c.entropy, data), winsys::ERROR_SUCCESS);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 2.5 million
    // characters.
    EXPECT_TRUE(data == c.data) << c.data.size();
  }
  // A fresh IV every time.
  EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(DataProtectionTest, TheKeyIsMadeOnceForOwnerOnly) {
  const std::string key_file = winsys::machine_key_file();
  EXPECT_EQ(key_file, root.path() + "/data_protection/machine.key");
  std::string data;
  // 40 bytes are more than the 32 of the smallest blob, so length alone is no reason to refuse
  // them.
  EXPECT_EQ(winsys::unprotect_data(std::string(40, 'x'), "", data), winsys::ERROR_INVALID_DATA);
  EXPECT_FALSE(std::filesystem::exists(key_file));  // opening makes no key

  const std::string blob = protect("secret");
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat((root.path() + "/data_protection").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const std::string key = read_bytes(key_file);
  // A second call must reuse the key. A new one would leave the earlier blob impossible to open.
  protect("again");
  EXPECT_EQ(read_bytes(key_file), key);
  EXPECT_EQ(winsys::unprotect_data(blob, "", data), winsys::ERROR_SUCCESS);
  EXPECT_EQ(data, "secret");
}

TEST_F(DataProtectionTest, ThreadsRacingForTheFirstKeyShareOne) {
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never moves them.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&blobs, i] { blobs[i] = protect("data " + std::to_string(i)); });
  }
  for (std::thread& thread : threads) thread.join();
  // Had two threads kept different keys, only the blobs made with the key left in the file would
  // open now.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    std::string data;
    EXPECT_EQ(winsys::unprotect_data(blobs[i], "", data), winsys::ERROR_SUCCESS) << i;
    EXPECT_EQ(data, "data " + std::to_string(i));
  }
}

TEST_F(DataProtectionTest, PythonsAesGcmReadsAndWritesTheBlobs) {
  const std::string key_file = winsys::machine_key_file();
  const std::string blob_file = root.path() + "/blob";
  // The length of 12 counts the ten characters of text, the zero byte and 0xfe.
  const std::string data("depot key \0\xfe", 12);
  const std::string entropy = "entropy";

  write_bytes(blob_file, protect(data, entropy));
  // Bytes 4 to 15 are the IV, the rest is ciphertext with its tag, and the associated data is
  // header followed by entropy. Binary values travel as hex because a command line argument cannot
  // hold a zero byte. The script uses only double quotes, as the shell wraps it in single ones.
  const std::string opened = run(
      "python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(sys.argv[1], \"rb\").read(); blob = open(sys.argv[2], \"rb\").read()\n"
      "assert blob[:4] == b\"NDP\\x01\"\n"
      "sys.stdout.write(AESGCM(key).decrypt(blob[4:16], blob[16:], blob[:4] + "
      "bytes.fromhex(sys.argv[3])).hex())' '" +
      key_file + "' '" + blob_file + "' " + hex(entropy));
  EXPECT_EQ(unhex(opened), data);

  // The other direction uses the key file that protect created above, so this step cannot come
  // first.
  const std::string made = run(
      "python3 -c 'import os, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(sys.argv[1], \"rb\").read(); iv = os.urandom(12)\n"
      "head = b\"NDP\\x01\"\n"
      "sys.stdout.write((head + iv + AESGCM(key).encrypt(iv, bytes.fromhex(sys.argv[2]), head + "
      "bytes.fromhex(sys.argv[3]))).hex())' '" +
      key_file + "' " + hex(data) + " " + hex(entropy));
  ASSERT_FALSE(made.empty());
  std::string data_back;
  EXPECT_EQ(winsys::unprotect_data(unhex(made), entropy, data_back), winsys::ERROR_SUCCESS);
  EXPECT_EQ(data_back, data);
}

TEST_F(DataProtectionTest, TamperedForeignOrMisboundBlobsDoNotOpen) {
  const std::string blob = protect("channel password", "bound");
  // Changes the lowest bit of one byte in a copy, leaving blob intact for the other rows.
  const auto flipped = [&](std::size_t at) {
    std::string changed = blob;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    return changed;
  };
  // The same data protected on another machine.
  std::string foreign;
  {
    // This root gets its own key, so equal data and entropy are sealed under a different one. The
    // block ends its lifetime before the variable is pointed back at the fixture's root.
    winsys_test::scoped_machine_root other;
    foreign = protect("channel password", "bound");
  }
  ::setenv("NIMBRA_MACHINE_ROOT", root.path().c_str(), 1);
  struct Case {
    const char* what;
    std::string blob;
    std::string entropy;
  };
  // The blob has 48 bytes for 16 of data: 0 to 3 are the header with the version last, 4 to 15 the
  // IV, 16 to 31 ciphertext and 32 to 47 the tag. Every change gives the same error, so a caller
  // cannot tell which part was wrong.
  const Case cases[] = {
      {"magic", flipped(0), "bound"},
      {"version", flipped(3), "bound"},
      {"iv", flipped(4), "bound"},
      {"ciphertext", flipped(20), "bound"},
      {"tag", flipped(blob.size() - 1), "bound"},
      {"cut by one", blob.substr(0, blob.size() - 1), "bound"},
      {"one more byte", blob + "x", "bound"},
      {"header alone", blob.substr(0, 4), "bound"},
      {"shorter than any blob", blob.substr(0, 31), "bound"},
      {"empty", "", "bound"},
      {"other entropy", blob, "bounD"},
      {"no entropy", blob, ""},
      {"another machine", foreign, "bound"},
  };
  for (const Case& c : cases) {
    std::string data = "stale";
    EXPECT_EQ(winsys::unprotect_data(c.blob, c.entropy, data), winsys::ERROR_INVALID_DATA)
        << c.what;
    // A failed call must also clear the output, so that old data is not taken for the result.
    EXPECT_TRUE(data.empty()) << c.what;
  }
  std::string data;
  // The untouched blob still opens, which shows that the refusals came from the changes and not
  // from a lost key.
  EXPECT_EQ(winsys::unprotect_data(blob, "bound", data), winsys::ERROR_SUCCESS);
}

TEST_F(DataProtectionTest, KeyFilesOthersCouldReadOrPlantAreRefused) {
  const std::string key_file = winsys::machine_key_file();
  const std::string blob = protect("secret");
  const std::string key = read_bytes(key_file);
  const std::string elsewhere = root.path() + "/elsewhere.key";
  struct Case {
    const char* what;
    void (*make)(const std::string& key_file, const std::string& key, const std::string& elsewhere);
    std::uint32_t code;
  };
  const Case cases[] = {
      {"readable by all",
       [](const std::string& file, const std::string&, const std::string&) {
         ::chmod(file.c_str(), 0644);
       },
       winsys::ERROR_ACCESS_DENIED},
      {"writable by the group",
       [](const std::string& file, const std::string&, const std::string&) {
         ::chmod(file.c_str(), 0620);
       },
       winsys::ERROR_ACCESS_DENIED},
      {"a link to a key",
       [](const std::string& file, const std::string& key, const std::string& elsewhere) {
         // The target holds the right key with the right mode, so the link itself is the only
         // reason left to refuse it.
         write_bytes(elsewhere, key);
         ::chmod(elsewhere.c_str(), 0600);
         // The name has to be free first, because create_symlink throws if it exists.
         std::filesystem::remove(file);
         std::filesystem::create_symlink(elsewhere, file);
       },
       winsys::ERROR_ACCESS_DENIED},
      {"a folder",
       [](const std::string& file, const std::string&, const std::string&) {
         std::filesystem::remove(file);
         ::mkdir(file.c_str(), 0700);
       },
       winsys::ERROR_ACCESS_DENIED},
      {"too short",
       [](const std::string& file, const std::string& key, const std::string&) {
         // The mode stays 0600 from the round before, so the length decides and the code is
         // invalid data, not access denied.
         write_bytes(file, key.substr(0, 31));
       },
       winsys::ERROR_INVALID_DATA},
      {"too long",
       [](const std::string& file, const std::string& key, const std::string&) {
         write_bytes(file, key + "x");
       },
       winsys::ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    c.make(key_file, key, elsewhere);
    std::string data;
    EXPECT_EQ(winsys::unprotect_data(blob, "", data), c.code) << c.what;
    std::string refused;
    // Protecting must fail as well. Making a new key in place of the refused one would cut off all
    // earlier blobs.
    EXPECT_EQ(winsys::protect_data("x", "", refused), c.code) << c.what;
    EXPECT_TRUE(refused.empty()) << c.what;
    // Left as it was found, for an administrator to look at.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(key_file))) << c.what;

    // Removes the link and not its target, and also an empty folder, so one call clears up after
    // every row. Removing a file that is not there is no error.
    std::filesystem::remove(key_file);
    std::filesystem::remove(elsewhere);
    // A new file's mode depends on the umask, so it is set explicitly afterwards.
    write_bytes(key_file, key);
    ::chmod(key_file.c_str(), 0600);
    // Proves the restored key works, so the next refusal can only come from that row's own change.
    EXPECT_EQ(winsys::unprotect_data(blob, "", data), winsys::ERROR_SUCCESS) << c.what;
  }

  // Another user's key, where this process may change owners.
  if (::geteuid() == 0) {
    // Contents and mode stay as they were and only the owner differs. Root could still read the
    // file, so the refusal has to come from an ownership check and not from the system.
    ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
    std::string data;
    EXPECT_EQ(winsys::unprotect_data(blob, "", data), winsys::ERROR_ACCESS_DENIED);
  }
}

}  // namespace
