/*
 * The constructor points NIMBRA_MACHINE_ROOT at a new folder and the destructor puts the variable
 * back before deleting the tree, while two helpers write and read whole files byte for byte.
 */
#pragma once
// A fresh folder that is the machine root while it lives (the previous root comes back), removed
// with everything below it afterwards. One test thread at a time.

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace winsys::test {

class temp_root {
 public:
  temp_root() {
    const char* base = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp, so the root path stays absolute. mkdtemp
    // then replaces the six X characters inside path_ itself.
    path_ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/winsys_test.XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    const char* previous = std::getenv("NIMBRA_MACHINE_ROOT");
    // Kept apart from the value, so that an unset variable is not restored as an empty one.
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    setenv("NIMBRA_MACHINE_ROOT", path_.c_str(), 1);
  }
  ~temp_root() {
    if (had_previous_) {
      setenv("NIMBRA_MACHINE_ROOT", previous_.c_str(), 1);
    } else {
      unsetenv("NIMBRA_MACHINE_ROOT");
    }
    // FTW_DEPTH visits a folder after its content, when remove can succeed on it; FTW_PHYS keeps
    // the walk from following links out of the tree.
    nftw(path_.c_str(), [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  // A copy would delete the same folder a second time and restore the variable too early.
  temp_root(const temp_root&) = delete;
  temp_root& operator=(const temp_root&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool had_previous_ = false;
  std::string previous_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace winsys::test
