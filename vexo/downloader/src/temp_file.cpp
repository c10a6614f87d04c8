/*
 * Creates temporary files under random names and recognises names of that form.
 */
#include "vexo/downloader/temp_file.h"

#include <fcntl.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "winsys/temp_path.h"

namespace vexo::downloader {

namespace fs = boost::filesystem;

namespace {

// Each "%" a random lower-case hexadecimal digit.
const char name_model[] = "%%%%-%%%%-%%%%-%%%%";

}  // namespace

// Returns a write-only descriptor, or -1 with path emptied.
int create_temp_file(const fs::path& folder, fs::path& path) {
  const fs::path base = folder.empty() ? fs::path(winsys::get_temp_path()) : folder;
  int file = -1;
  // A fresh name that nobody else made first, and no link followed.
  for (int attempt = 0; attempt < 16 && file < 0; ++attempt) {
    path = base / fs::unique_path(name_model);
    file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another draw; other errors, such as a missing folder, end
    // the loop.
    if (file < 0 && errno != EEXIST) break;
  }
  // The last name tried may be somebody else's file.
  if (file < 0) path.clear();
  return file;
}

// Checks form only, not existence: "01ab-23cd-45ef-6789" fits, "01AB-23cd-45ef-6789" fails at "A".
bool is_temp_file_name(const std::string& name) {
  const std::string model = name_model;
  if (name.size() != model.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool fits = model[i] == '%' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : c == model[i];
    if (!fits) return false;
  }
  return true;
}

}  // namespace vexo::downloader
