#pragma once
// A fresh machine root for one test case: a new folder under the temporary folder, set as
// NIMBRA_MACHINE_ROOT while the object lives and removed with its content when it goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

 private:
  std::string path_;
};

}  // namespace winsys_test
