/*
 * Saves keys, parameters and key rings to drive paths and checks which files exist afterwards,
 * with what mode and content. A temporary folder holds the tree in which "C:\keys\x" is expected
 * at C/keys/x, and several tests also move the process to an empty folder to catch stray files.
 * The clean-up tests plant folders such as a killed save leaves, vary their name, age, mode, lock
 * or owner, and see which ones the next save removes. The last test lets two processes save one
 * file at the same time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLParams.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::ModeOf;
using util::test::NamesIn;

// Makes folder the current one for the scope.
class CurrentFolder {
 public:
  // The old folder has to be read before the change, or the destructor would have nothing to
  // return to. Declare the object after the temporary folder it enters: destruction runs in
  // reverse, so the process leaves the folder before that folder object is destroyed.
  explicit CurrentFolder(const std::string& folder) {
    char here[PATH_MAX];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    previous = here;
    EXPECT_EQ(chdir(folder.c_str()), 0);
  }
  ~CurrentFolder() { EXPECT_EQ(chdir(previous.c_str()), 0); }
  // A copy would change the folder back a second time, possibly in the middle of another scope.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::string previous;
};

// Makes the folder look untouched for two minutes, as one a killed save left.
void AgeTwoMinutes(const std::string& path) {
  // times[0] is the access time and times[1] the modification time. AT_SYMLINK_NOFOLLOW ages a
  // link itself and not its target. Call this after the folder is filled, because creating a file
  // in it sets the modification time to now.
  struct timespec times[2];
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= 120;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder of a save's pattern with a secret in it, mode as given whatever the umask.
void MakeSaveFolder(const std::string& path, mode_t mode) {
  // mkdir's mode is cut by the umask: 0777 under a umask of 022 would become 0755. chmod is not
  // affected, so the final mode is set there, after the file is written.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  util::test::WriteBytes(path + "/key", "secret");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Every key file is saved and loaded at the same place: a drive path lies under the machine root,
// and nothing is written where the process happens to be.
TEST(KeyFiles, DrivePathsLieUnderTheMachineRootWhenSavedAndLoaded) {
  util::test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys").c_str(), 0700), 0);
  // The id, name and description are fixed here and repeated in each load, because they are given
  // by the caller and would otherwise make the binary forms differ.
  const AsymmetricKey::SharedPtr rsa = OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(
      DataPath("rsa_key.pem"), "PEM", nullptr, nullptr, FIXED_ID, "n", "d");
  const AsymmetricKey::SharedPtr rsaPublic = rsa->GetPublicKey(FIXED_ID, "n", "d");
  const Params::SharedPtr dh = OpenSSLParams::LoadFromFile(DataPath("dh_params.pem"), EVP_PKEY_DH,
                                                           nullptr, nullptr, FIXED_ID, "n", "d");
  const KeyRing::SharedPtr ring(new KeyRing(CipherSuite::Strongest, FIXED_ID, "ring", ""));
  ASSERT_TRUE(ring->AddCipherKey(KeyOf(Pattern(32))));
  // The ring file is encrypted with a key other than the one stored in the ring.
  const Cipher::SharedPtr fileCipher = CipherSuite::Strongest.GetCipher(KeyOf(Pattern(32, 7)));
  const auto& openSSL = [](const AsymmetricKey::SharedPtr& key) -> const OpenSSLAsymmetricKey& {
    return dynamic_cast<const OpenSSLAsymmetricKey&>(*key);
  };
  const std::string certificate = ReadData("cert_good.pem");
  // Loaded straight from the fixture, this key is the reference for the copy read through the
  // drive path below.
  const AsymmetricKey::SharedPtr certificateKey = OpenSSLAsymmetricKey::LoadPublicKeyFromCertificate(
      DataPath("cert_good.pem"), nullptr, nullptr, FIXED_ID, "n", "d");
  // On POSIX systems "C:\keys\ring.bin" is a legal name for a single file. A path used
  // untranslated would therefore succeed and create that file in the current folder, which is why
  // this folder must still be empty at the end.
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());

  // Each entry pairs a writer with the reader that undoes it, and both must use the same cipher,
  // "ad" and 2 in the ring's case. Loading returns the common Serializable type, so one loop can
  // compare the binary forms.
  const struct {
    const char* name;
    std::function<void(const std::string&)> save;
    std::function<util::Serializable::SharedPtr(const std::string&)> load;
    std::string expected;  // the binary form of what is loaded
  } cases[] = {
      {"ring.bin", [&](const std::string& path) { ring->Save(path, fileCipher.Get(), "ad", 2); },
       [&](const std::string& path) { return KeyRing::Load(path, fileCipher.Get(), "ad", 2); },
       BinaryOf(*ring)},
      {"private.pem",
       [&](const std::string& path) {
         openSSL(rsa).Save(path, nullptr, nullptr, 0, nullptr, nullptr);
       },
       [](const std::string& path) {
         return OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(path, "PEM", nullptr, nullptr,
                                                             FIXED_ID, "n", "d");
       },
       BinaryOf(*rsa)},
      {"public.pem",
       [&](const std::string& path) {
         openSSL(rsaPublic).Save(path, nullptr, nullptr, 0, nullptr, nullptr);
       },
       [](const std::string& path) {
         return OpenSSLAsymmetricKey::LoadPublicKeyFromFile(path, "PEM", nullptr, nullptr,
                                                            FIXED_ID, "n", "d");
       },
       BinaryOf(*rsaPublic)},
      {"params.pem",
       [&](const std::string& path) { dynamic_cast<const OpenSSLParams&>(*dh).Save(path); },
       [](const std::string& path) {
         return OpenSSLParams::LoadFromFile(path, EVP_PKEY_DH, nullptr, nullptr, FIXED_ID, "n",
                                            "d");
       },
       BinaryOf(*dh)},
  };
  std::set<std::string> saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("C:\\keys\\") + c.name;
    c.save(path);
    // 0600 means that only the owner may read or write, for the public files as well as the
    // private ones.
    EXPECT_EQ(ModeOf(root / "C/keys/" + c.name) & 0777, 0600u);
    const util::Serializable::SharedPtr loaded = c.load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(BinaryOf(*loaded), c.expected);
    saved.insert(c.name);
  }

  // The table has no writer for certificates, so the bytes are placed under the root by hand and
  // only the loading is tested.
  util::test::WriteBytes(root / "C/keys/cert.pem", certificate);
  saved.insert("cert.pem");
  const AsymmetricKey::SharedPtr fromCertificate = OpenSSLAsymmetricKey::LoadPublicKeyFromCertificate(
      "C:\\keys\\cert.pem", nullptr, nullptr, FIXED_ID, "n", "d");
  EXPECT_EQ(BinaryOf(*fromCertificate), BinaryOf(*certificateKey));

  // Comparing the whole set finds a missing file as well as an extra one.
  EXPECT_EQ(NamesIn(root / "C/keys"), saved) << "no temporary left";
  EXPECT_TRUE(NamesIn(elsewhere.Path()).empty());
}

// The writers refuse what the file layer refuses, and a folder where the file should go stays.
TEST(KeyFiles, SavesThatAreRefusedLeaveNothingBehind) {
  util::test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys/folder").c_str(), 0700), 0);
  // The file inside makes it visible if a save empties or replaces the folder.
  util::test::WriteBytes(root / "C/keys/folder/inside", "kept");
  const Params::SharedPtr dh = FixtureDHParams();
  const OpenSSLParams& params = dynamic_cast<const OpenSSLParams&>(*dh);
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());
  // Three reasons to refuse: the target is a folder, the name contains a colon, and the parent
  // folder does not exist.
  for (const char* path : {"C:\\keys\\folder", "C:\\keys\\a:b.pem", "C:\\missing\\params.pem"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(CaughtFrom([&] { params.Save(path); }));
  }
  // Neither a temporary nor part of "a:b.pem" may remain beside the folder.
  EXPECT_EQ(NamesIn(root / "C/keys"), std::set<std::string>{"folder"});
  EXPECT_EQ(NamesIn(root / "C/keys/folder"), std::set<std::string>{"inside"});
  EXPECT_TRUE(NamesIn(elsewhere.Path()).empty());
}

// A save killed between its private folder and the rename leaves that folder with the secret in
// it: the next save of the same file removes such folders of its own, and only those.
TEST(KeyFiles, ASaveRemovesWhatKilledSavesOfTheSameFileLeft) {
  util::test::TempFolder root;
  const std::string keys = root / "C/keys";
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  // These are 32 lowercase hex digits, the form a save gives to the end of its private folder's
  // name.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string left[] = {"params.pem.~" + hex, "params.pem.~fedcba9876543210fedcba9876543210"};
  for (const std::string& name : left) {
    // Filling comes before ageing, since a folder that looks fresh is left alone.
    MakeSaveFolder(keys + "/" + name, 0700);
    AgeTwoMinutes(keys + "/" + name);
  }
  // The lengths fall on either side of the 32 digits: substr(1) leaves 31 and the added "0" makes
  // 33.
  const std::set<std::string> others = {"other.pem.~" + hex,                         // another file's
                                        "params.pem.~" + hex.substr(1),              // too short
                                        "params.pem.~0123456789ABCDEF0123456789ABCDEF",  // not its digits
                                        "params.pem.~" + hex + "0"};                 // too long
  for (const std::string& name : others) ASSERT_EQ(mkdir((keys + "/" + name).c_str(), 0700), 0);
  // The name fits the pattern exactly, but this is a regular file and must survive.
  util::test::WriteBytes(keys + "/params.pem.~00000000000000000000000000000000", "a file, not a folder");
  const Params::SharedPtr dh = FixtureDHParams();
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());
  dynamic_cast<const OpenSSLParams&>(*dh).Save("C:\\keys\\params.pem");
  std::set<std::string> expected = others;
  // The two planted leftovers are absent from this set, so the comparison proves their removal
  // together with the survival of the rest.
  expected.insert({"params.pem", "params.pem.~00000000000000000000000000000000"});
  EXPECT_EQ(NamesIn(keys), expected);
}

// Only what a killed save of this user left goes: a folder of the pattern that a save still
// works in (fresh, or holding its lock however long it takes), one open to others (no save makes
// that), and a link are left alone with what they hold.
TEST(KeyFiles, TheCleanUpLeavesWhatNoKilledSaveOfItsOwnLeft) {
  util::test::TempFolder root;
  const std::string keys = root / "C/keys";
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  struct leftover_case {
    const char* what;
    mode_t mode;
    bool old;
    bool locked;
    bool removed;
  };
  // The first row is the only one to be removed. Each other row departs from it in its age, its
  // lock or its mode, so a failing row points at the condition that was not respected.
  const leftover_case cases[] = {
      {"a killed save's", 0700, true, false, true},
      {"a save's just made", 0700, false, false, false},
      {"a slow save's, locked", 0700, true, true, false},
      {"one others may enter", 0755, true, false, false},
      {"one others may write", 0777, true, false, false},
  };
  std::vector<int> locks;
  std::map<std::string, const leftover_case*> made;
  int n = 0;
  for (const leftover_case& c : cases) {
    // 31 zeros and one digit make the 32 characters of the pattern. This holds for up to ten
    // cases; an eleventh would get 33 and no longer match.
    const std::string name = "params.pem.~" + std::string(31, '0') + std::to_string(n++);
    const std::string path = keys + "/" + name;
    MakeSaveFolder(path, c.mode);
    if (c.locked) {
      // A flock lock belongs to the open descriptor and not to the process, so it also blocks the
      // save below, which runs in this same process and opens the folder itself. The descriptor
      // has to stay open until the results are checked.
      locks.push_back(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
    }
    if (c.old) AgeTwoMinutes(path);
    // The map points into the cases array, which outlives it.
    made[name] = &c;
  }
  ASSERT_EQ(mkdir((keys + "/elsewhere").c_str(), 0700), 0);
  AgeTwoMinutes(keys + "/elsewhere");
  const std::string link = "params.pem.~" + std::string(32, 'f');
  // The link's name fits the pattern and its target is a real, old folder of mode 0700, so code
  // that followed links would take it for a leftover.
  ASSERT_EQ(symlink("elsewhere", (keys + "/" + link).c_str()), 0);
  AgeTwoMinutes(keys + "/" + link);

  const Params::SharedPtr dh = FixtureDHParams();
  dynamic_cast<const OpenSSLParams&>(*dh).Save("C:\\keys\\params.pem");
  for (const auto& [name, c] : made) {
    SCOPED_TRACE(c->what);
    // The secret inside is what is looked for, so a folder that was kept but emptied fails as
    // well.
    EXPECT_EQ(util::test::Exists(keys + "/" + name + "/key"), !c->removed);
  }
  EXPECT_TRUE(util::test::Exists(keys + "/" + link));
  EXPECT_TRUE(util::test::Exists(keys + "/elsewhere"));
  for (const int fd : locks) close(fd);
}

// Giving a folder to another user takes root. Root could also delete it whatever its mode, so
// permissions do not protect it here and only a look at the owner can.
TEST(KeyFiles, TheCleanUpLeavesAnotherUsersFolderAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  util::test::TempFolder root;
  const std::string keys = root / "C/keys";
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  const std::string theirs = keys + "/params.pem.~" + std::string(32, 'a');
  MakeSaveFolder(theirs, 0700);
  ASSERT_EQ(chown((theirs + "/key").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Name, age, mode and missing lock all fit a killed save's folder; the owner is the one
  // difference.
  AgeTwoMinutes(theirs);
  const Params::SharedPtr dh = FixtureDHParams();
  dynamic_cast<const OpenSSLParams&>(*dh).Save("C:\\keys\\params.pem");
  EXPECT_EQ(util::test::ReadBytes(theirs + "/key"), "secret");
}

// Two processes saving one key file at once: neither takes the other's save at work for a
// leftover, so every save of both goes through and the file is one of theirs, whole.
TEST(KeyFiles, ConcurrentSavesOfOneFileNeverFailForEachOther) {
  util::test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys").c_str(), 0700), 0);
  const Params::SharedPtr dh = FixtureDHParams();
  const OpenSSLParams& params = dynamic_cast<const OpenSSLParams&>(*dh);
  constexpr int saves = 150;
  // Failures are counted and not asserted, because this runs in a child process whose test results
  // the parent would not see.
  const auto saver = [&] {
    int failed = 0;
    for (int i = 0; i < saves; ++i) {
      try {
        params.Save("C:\\keys\\params.pem");
      } catch (const std::exception&) {
        ++failed;
      }
    }
    return failed;
  };
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    // _exit ends the child without running destructors, so it does not destroy the temporary
    // folder object it shares a path with. An exit status keeps only 8 bits, so 256 failures would
    // read as 0; the cap of 100 rules that out even if saves is raised.
    if (child == 0) _exit(std::min(saver(), 100));
    ASSERT_GT(child, 0);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves of " << saves << " failed";
  }
  // After 300 saves only the file itself may remain, with no private folder of either process.
  EXPECT_EQ(NamesIn(root / "C/keys"), std::set<std::string>{"params.pem"});
  // Loading parses the whole file, so a mixture of two saves or a cut one would fail here.
  const Params::SharedPtr loaded =
      OpenSSLParams::LoadFromFile("C:\\keys\\params.pem", EVP_PKEY_DH, nullptr, nullptr, FIXED_ID, "n", "d");
  EXPECT_NE(loaded, nullptr);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
