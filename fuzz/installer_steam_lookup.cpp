// The Steam game lookup as a privileged installer meets it: Steam's library file and application
// manifests, which any local user may write, and libraries where folders may be links. The input
// builds the machine: its first byte says which folders are links to a folder outside every
// library, the rest, cut at each "@@", is "libraryfolders.vdf", then the manifests of app 570 in
// Steam's own library (C:\Steam), in D:\L1 and in E:\L2. Whatever the input, a folder found lies
// one folder below (or is) a library's "steamapps\common", and is reached through no link.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "machine_root.h"
#include "vexo/installer/steam.h"
#include "vexo/util/registry_key.h"

namespace fs = boost::filesystem;

namespace {

// The machine root of this process, where the registry names C:\Steam as Steam's folder.
const fs::path& machine() {
  static const bool prepared = [] {
    fuzz_machine_root();
    return vexo::util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam").set_string("InstallPath", "C:\\Steam", true);
  }();
  if (!prepared) std::abort();
  return fuzz_machine_root();
}

std::vector<std::string> parts_of(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t cut; (cut = text.find("@@", start)) != std::string::npos; start = cut + 2) {
    parts.push_back(text.substr(start, cut - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

void write(const fs::path& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;  // a folder on the way is a link to nowhere, say
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

bool is_link(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Every component below the machine root (or below "/" for a path outside it) is no link.
bool reached_without_links(const fs::path& path) {
  const fs::path root = machine();
  fs::path below = path.lexically_relative(root);
  fs::path walked = root;
  if (below.empty() || *below.begin() == "..") {
    below = path.relative_path();
    walked = "/";
  }
  for (const fs::path& part : below) {
    walked /= part;
    if (is_link(walked)) return false;
  }
  return true;
}

bool is_one_name(const fs::path& name) {
  const std::string text = name.string();
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "<library>/steamapps/common" or one folder below it.
bool is_game_folder_form(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return false;
  }
  const fs::path common = path.filename() == "common" ? path : path.parent_path();
  if (common != path && !is_one_name(path.filename())) return false;
  return common.filename() == "common" && common.parent_path().filename() == "steamapps";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path root = machine();
  const unsigned links = data[0];
  const std::vector<std::string> parts = parts_of(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  for (const char* drive : {"C", "D", "E", "X"}) fs::remove_all(root / drive);
  const fs::path steam = root / "C" / "Steam";
  const fs::path libraries[] = {steam, root / "D" / "L1", root / "E" / "L2"};
  const fs::path outside = root / "X" / "outside";
  for (const fs::path& library : libraries) fs::create_directories(library.parent_path());
  fs::create_directories(outside / "steamapps" / "common" / "game");
  // Each bit of the first byte turns one folder into a link to the folder outside.
  const fs::path linkable[] = {libraries[2], libraries[1] / "steamapps" / "common", steam / "steamapps" / "common" / "game",
                               libraries[1] / "steamapps" / "common" / "link", libraries[1] / "steamapps"};
  for (std::size_t bit = 0; bit < sizeof linkable / sizeof linkable[0]; ++bit) {
    if ((links & (1u << bit)) == 0) continue;
    fs::create_directories(linkable[bit].parent_path());
    boost::system::error_code ignored;
    fs::create_symlink(outside, linkable[bit], ignored);
  }
  for (const fs::path& library : libraries) {
    boost::system::error_code ignored;
    for (const char* game : {"game", "g2"}) fs::create_directories(library / "steamapps" / "common" / game, ignored);
  }
  if (!parts[0].empty()) write(steam / "steamapps" / "libraryfolders.vdf", parts[0]);
  for (std::size_t i = 1; i < parts.size() && i <= 3; ++i) {
    write(libraries[i - 1] / "steamapps" / "appmanifest_570.acf", parts[i]);
  }

  try {
    const std::string found = vexo::installer::steam::find_game_directory("570");
    if (!found.empty() && (!is_game_folder_form(found) || !reached_without_links(found) || !fs::exists(found))) {
      std::abort();
    }
    for (const fs::path& library : libraries) {
      const fs::path candidate = vexo::installer::steam::find_in_library(library, "570");
      if (candidate.empty()) continue;
      if (candidate.parent_path() != library / "steamapps" / "common" && candidate != library / "steamapps" / "common") {
        std::abort();
      }
      if (!is_game_folder_form(candidate)) std::abort();
    }
  } catch (const std::exception&) {
    // A manifest that exists but cannot be opened (a folder in its place) leaves the lookup to
    // its caller.
  }
  return 0;
}
