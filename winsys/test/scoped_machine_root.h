#pragma once
// A fresh machine root for one test case: a new folder under the temporary folder, set as
// NIMBRA_MACHINE_ROOT while the object lives and removed with its content when it goes; and
// whole-file helpers for what a test puts there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace winsys_test {

class scoped_machine_root {
 public:
  scoped_machine_root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/winsys_root.XXXXXX";
    if (::mkdtemp(&base[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = base;
    ::setenv("NIMBRA_MACHINE_ROOT", path_.c_str(), 1);
  }
  ~scoped_machine_root() {
    ::unsetenv("NIMBRA_MACHINE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scoped_machine_root(const scoped_machine_root&) = delete;
  scoped_machine_root& operator=(const scoped_machine_root&) = delete;

  const std::string& path() const { return path_; }
  // A path below the root.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace winsys_test
