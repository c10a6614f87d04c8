#pragma once
// A machine root of the fuzzing process's own: a fresh folder under the temporary folder, made
// at the first call and named by NIMBRA_MACHINE_ROOT, removed when the process exits. One
// fuzzing thread uses it.

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>

inline const boost::filesystem::path& fuzz_machine_root() {
  static const boost::filesystem::path root = [] {
    std::string name = boost::filesystem::temp_directory_path().string() + "/fuzz_machine.XXXXXX";
    if (::mkdtemp(&name[0]) == nullptr) std::abort();
    ::setenv("NIMBRA_MACHINE_ROOT", name.c_str(), 1);
    std::atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(fuzz_machine_root(), ignored);
    });
    return boost::filesystem::path(name);
  }();
  return root;
}
