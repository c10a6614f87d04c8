// What a client of the updates endpoint sends that is checked before it is used: a channel name
// (first line) and the custom tags of a reinstall request (each further line "{tag}=folder"),
// checked against an installer description that names "{plugin_path}". An accepted name must be
// the input without its surrounding blanks and of a-z, 0-9 and '_' only; an accepted folder must
// exist as a folder below the machine root.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "vexo/updates/channel_name.h"
#include "vexo/updates/reinstall_tags.h"
#include "winsys/machine_root.h"

namespace {

char folder[] = "/tmp/fuzz_updates_root.XXXXXX";

void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(folder) == nullptr) std::abort();
  std::atexit(remove_root);
  setenv("NIMBRA_MACHINE_ROOT", folder, 1);
  for (const char* below : {"/C/Games/Racer", "/C/Windows/System32", "/C/Program Files/Steam"}) {
    std::filesystem::create_directories(std::string(folder) + below);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::string name;
  std::getline(input, name);
  if (const auto checked = vexo::updates::checked_channel_name(name)) {
    if (checked->empty() || name.find(*checked) == std::string::npos) std::abort();
    for (const char c : *checked) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
    }
  }

  vexo::protocol::installer::Installer description;
  description.add_files()->set_destination("{frontend_root}\\{plugin_path}\\plugins");
  std::map<std::string, std::string> tags;
  for (std::string line; std::getline(input, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string folder = line.substr(equals + 1);
    if (vexo::updates::is_acceptable_tag_folder(folder)) {
      struct stat status {};
      const std::string native = winsys::native_path(folder);
      if (native.rfind(winsys::machine_root() + "/", 0) != 0 || ::stat(native.c_str(), &status) != 0 ||
          !S_ISDIR(status.st_mode)) {
        std::abort();
      }
    }
    tags[line.substr(0, equals)] = folder;
  }
  std::string refused;
  vexo::updates::check_reinstall_tags(description, tags, refused);
  return 0;
}
