/*
 * Creates shortcuts, lists the programs that shortcuts in well-known folders point to, and turns a
 * file's icon into a BMP image. The listing first resolves a table of known folders, then reads
 * each folder's direct entries and loads the .lnk files among them to get their targets. Shortcut
 * work runs inside a com_scope, which must outlive the shell_link objects used in it. The BMP is
 * assembled in memory, header field by header field, and returned as a byte string.
 */
#include "vexo/util/platform/shell.h"

#include <algorithm>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "vexo/util/platform/folders.h"
#include "winsys/com.h"
#include "winsys/shell_icons.h"
#include "winsys/shell_link.h"

namespace vexo::util::platform {

namespace fs = boost::filesystem;

namespace {

// COM entered in the single-threaded apartment for a scope; left only when entered here.
class com_scope {
 public:
  com_scope() : result_(winsys::co_initialize_ex(nullptr, winsys::COINIT_APARTMENTTHREADED)) {}
  ~com_scope() {
    // Success includes the case where COM was already entered in this mode, and each successful
    // entry needs one matching exit. RPC_E_CHANGED_MODE is negative, so it brings no exit.
    if (result_ >= 0) winsys::co_uninitialize();
  }
  // A copy would leave COM twice for a single entry.
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;

  // COM can be used: entered here, or already entered in the other apartment.
  bool usable() const { return result_ >= 0 || result_ == winsys::RPC_E_CHANGED_MODE; }

 private:
  const winsys::hresult result_;
};

struct shortcut_folder {
  winsys::known_folder_id id;
  const char* sub_folder;  // appended when not null
};

constexpr shortcut_folder shortcut_folders[] = {
    {winsys::FOLDERID_Desktop, nullptr},
    {winsys::FOLDERID_PublicDesktop, nullptr},
    {winsys::FOLDERID_StartMenu, nullptr},
    {winsys::FOLDERID_CommonStartMenu, nullptr},
    {winsys::FOLDERID_CommonPrograms, "Accessories"},
    {winsys::FOLDERID_UserPinned, "TaskBar"},
    {winsys::FOLDERID_ApplicationShortcuts, nullptr},
    {winsys::FOLDERID_Windows, "SystemApps"},
};

void add_once(std::vector<std::string>& targets, const std::string& target) {
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
}

// The Edge browser of a package folder in SystemApps, listed every time it is met.
void add_edge_executables(const fs::path& package, std::vector<std::string>& targets) {
  for (const fs::directory_entry& entry : fs::directory_iterator(package)) {
    if (entry.path().filename() == "MicrosoftEdge.exe") targets.push_back(entry.path().string());
  }
}

void append_bmp_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

// Little-endian, as BMP requires, whatever the host's byte order: 54 is written as the bytes 36 00
// 00 00 in hexadecimal.
void append_bmp_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

bool create_shortcut(const fs::path& target, const fs::path& link_path) {
  // Declared before the link, so the link is destroyed first, while COM is still entered.
  const com_scope com;
  if (!com.usable()) return false;
  winsys::shell_link link;
  link.set_path(target.string());
  link.set_working_directory(target.parent_path().string());
  return link.save(link_path.string()) == winsys::S_OK;
}

void collect_shortcut_folders(std::vector<fs::path>& folders) {
  for (const shortcut_folder& folder : shortcut_folders) {
    std::string path;
    // A folder that cannot be resolved is skipped, and the rest are still collected.
    if (winsys::get_known_folder_path(folder.id, {}, path) != winsys::S_OK) continue;
    folders.push_back(folder.sub_folder != nullptr ? fs::path(path) / folder.sub_folder : fs::path(path));
  }
}

// Appends to targets without clearing it. cancel must hold a callable, since calling an empty
// std::function throws.
void enumerate_shortcuts(std::vector<std::string>& targets, std::function<bool()> cancel) {
  const com_scope com;
  if (!com.usable()) return;
  std::vector<fs::path> folders;
  collect_shortcut_folders(folders);
  for (const fs::path& folder : folders) {
    // A sub-folder nobody made ("Accessories", "TaskBar", "SystemApps" on a fresh machine) holds
    // no shortcut; one that is there but cannot be listed ends the run.
    boost::system::error_code missing;
    if (fs::symlink_status(folder, missing).type() == fs::file_not_found) continue;
    const bool system_apps = folder.filename() == "SystemApps";
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // Asked before each entry; the break leaves the current folder, and the next folder asks
      // again at its first entry.
      if (cancel()) break;
      const fs::path& path = entry.path();
      if (system_apps && fs::is_directory(entry.status()) &&
          path.filename().string().find("Microsoft.MicrosoftEdge_") != std::string::npos) {
        add_edge_executables(path, targets);
      }
      if (!fs::is_regular_file(entry.status()) || path.extension() != ".lnk") continue;
      winsys::shell_link link;
      if (link.load(path.string()) != winsys::S_OK || link.path().empty()) continue;
      // The extension is compared case-sensitively, and a target met through several shortcuts is
      // added once.
      if (fs::path(link.path()).extension() == ".exe") add_once(targets, link.path());
    }
  }
}

std::string icon_to_bitmap(const fs::path& file) {
  winsys::icon_image icon;
  if (winsys::extract_icon(file.string(), 0, 256, icon) != winsys::S_OK) return std::string();
  // Four bytes per pixel make each row a multiple of four, so BMP needs no row padding. A 256 by
  // 256 icon takes 262144 bytes; with the 14-byte and 40-byte headers the file is 262198 bytes.
  const std::uint32_t image_size = icon.width * icon.height * 4;
  std::string bmp;
  bmp.reserve(54 + image_size);
  // File header.
  bmp += "BM";
  append_bmp_u32(bmp, 54 + image_size);
  append_bmp_u32(bmp, 0);
  append_bmp_u32(bmp, 54);
  // Information header: 32 bits per pixel, uncompressed, rows top-down (negative height).
  append_bmp_u32(bmp, 40);
  append_bmp_u32(bmp, icon.width);
  // A height of 256 becomes -256, stored as 0xFFFFFF00.
  append_bmp_u32(bmp, static_cast<std::uint32_t>(-static_cast<std::int32_t>(icon.height)));
  append_bmp_u16(bmp, 1);
  append_bmp_u16(bmp, 32);
  append_bmp_u32(bmp, 0);
  append_bmp_u32(bmp, image_size);
  // Horizontal and vertical resolution in pixels per metre, followed by two colour counts that
  // stay zero because there is no palette.
  append_bmp_u32(bmp, 2000);
  append_bmp_u32(bmp, 2000);
  append_bmp_u32(bmp, 0);
  append_bmp_u32(bmp, 0);
  bmp.append(icon.pixels.begin(), icon.pixels.end());
  return bmp;
}

}  // namespace vexo::util::platform
