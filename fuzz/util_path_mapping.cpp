// Windows paths from outside (depot names, installer paths, settings) through the path
// functions and folder creation, with the machine root one level below a folder of its own.
// Every input must end in a result or an Exception; a drive path must map inside the root; and
// nothing may ever be made beside the root.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/util/Directory.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"
#include "winsys/machine_root.h"

using namespace ostrel::util;

namespace {

std::string& Parent() {
  static std::string parent;
  return parent;
}

void RemoveParent() {
  std::error_code ignored;
  std::filesystem::remove_all(Parent(), ignored);
}

// <tmp>/fuzz_path_mapping.XXXXXX/machine as the machine root, removed at exit.
const std::string& Root() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/fuzz_path_mapping.XXXXXX";
    if (::mkdtemp(&base[0]) == nullptr) std::abort();
    Parent() = base;
    std::atexit(RemoveParent);
    const std::string machine = base + "/machine";
    if (::mkdir(machine.c_str(), 0700) != 0) std::abort();
    ::setenv("NIMBRA_MACHINE_ROOT", machine.c_str(), 1);
    return machine;
  }();
  return root;
}

// Only the root lies beside the root.
void CheckParent() {
  DIR* folder = ::opendir(Parent().c_str());
  if (folder == nullptr) std::abort();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "machine") std::abort();
  }
  ::closedir(folder);
}

// A drive path maps to <root>/<letter> or below, with no "." or ".." left.
void CheckMapped(const std::string& path) {
  if (!winsys::has_drive(path)) return;
  const std::string mapped = winsys::native_path(path);
  const std::string drive = Root() + "/" + static_cast<char>(std::toupper(path[0]));
  if (mapped.compare(0, drive.size(), drive) != 0 ||
      (mapped.size() > drive.size() && mapped[drive.size()] != '/') ||
      (mapped + "/").find("/../") != std::string::npos ||
      (mapped + "/").find("/./") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Root();
  const std::string path(reinterpret_cast<const char*>(data), size);
  const Path given(path);
  given.GetDrive();
  given.IsAbsolute();
  given.GetExtension(true);
  given.GetLastComponent();
  std::vector<std::string> components;
  const bool rooted = given.GetComponents(components);
  CheckMapped(path);
  try {
    MakePathFromComponents(components, rooted);
  } catch (const Exception&) {
  }
  try {
    CheckMapped(given.MakeAbsolute());
  } catch (const Exception&) {
  }
  // Folders only for drive paths, so that nothing is made outside the temporary folder.
  if (winsys::has_drive(path)) {
    try {
      Directory::Create(path, true);
    } catch (const Exception&) {
    }
    CheckParent();
  }
  return 0;
}
