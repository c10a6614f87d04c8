#pragma once
// Fixtures of the file, path and directory tests: a temporary folder, one that also serves as
// the machine root, plain POSIX helpers to make and inspect files (independent of the code under
// test), and (through ThrownBy.h) the exception a call throws. One test thread uses a fixture.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "EnvironmentGuard.h"
#include "ThrownBy.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace test {

// FormatErrorCode (code) + " (" + path + ")": the text of a failed call on a path.
inline std::string PathErrorText(OSTREL_UTIL_ERROR_CODE code, const std::string& path) {
  return FormatErrorCode(code) + " (" + path + ")";
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// The process's umask for the scope, as a service started under it would have it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous(umask(mask)) {}
  ~ScopedUmask() { umask(previous); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous;
};

// The names in a folder, without "." and "..".
inline std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* record = readdir(dir)) {
      const std::string name = record->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// A fresh folder below $TMPDIR (or /tmp), removed with everything below it (links not followed,
// read-only entries too) when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ostrel_test.XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  }
  ~TempDir() {
    // A process the test started may still be writing into it while it goes; another pass takes
    // what came in behind the first.
    struct stat left;
    for (int pass = 0; pass < 3 && lstat(path_.c_str(), &left) == 0; ++pass) {
      nftw(
          path_.c_str(),
          [](const char* name, const struct stat*, int type, struct FTW*) {
            // What a test made read-only still goes; chmod would follow a link.
            if (type != FTW_SL && type != FTW_SLN) chmod(name, 0700);
            remove(name);
            return 0;
          },
          16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // A path below the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TempDir that is also the machine root while it lives; the previous root comes back before
// the folder goes.
class TempFolder : public TempDir {
 public:
  TempFolder() { setenv("NIMBRA_MACHINE_ROOT", Path().c_str(), 1); }

 private:
  EnvironmentGuard root_{"NIMBRA_MACHINE_ROOT"};
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
