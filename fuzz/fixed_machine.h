#pragma once
// A machine root of the fuzzing process's own (a fresh folder under the temporary folder, set as
// NIMBRA_MACHINE_ROOT, removed at exit) with a fixed machine key, the bytes 0 to 31, so blobs
// protected under that key open in every run. Made on the first call; one fuzzing thread uses it.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "winsys/data_protection.h"

// name: the start of the folder's name.
inline const std::string& fixed_machine_root(const char* name) {
  static std::string root;
  if (!root.empty()) return root;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (::mkdtemp(&base[0]) == nullptr) std::abort();
  root = base;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  ::setenv("NIMBRA_MACHINE_ROOT", base.c_str(), 1);
  ::mkdir((base + "/data_protection").c_str(), 0700);
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  std::ofstream(winsys::machine_key_file(), std::ios::binary) << key;
  ::chmod(winsys::machine_key_file().c_str(), 0600);
  return root;
}
