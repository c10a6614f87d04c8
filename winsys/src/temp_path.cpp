/*
 * Finds the folder for temporary files, for an ordinary process or for a service, and returns it
 * with a trailing slash. The service variant returns an empty string when its folder cannot be
 * had.
 */
#include "winsys/temp_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "winsys/file_modes.h"
#include "winsys/known_folders.h"

namespace winsys {

std::string get_temp_path() {
  const char* dir = std::getenv("TMPDIR");
  // A relative folder would move with the current folder: only an absolute one counts.
  std::string path = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

std::string get_service_temp_path() {
  std::string windows;
  if (get_known_folder_path(FOLDERID_Windows, {}, windows) != S_OK) return {};
  const std::string temp = windows + "/Temp";
  if (!make_private_folder(temp)) return {};
  return temp + "/";
}

// An existing folder is accepted too, but lstat refuses a symbolic link, and others may not own it
// or write to it.
bool make_private_folder(const std::string& path) {
  if (!make_folder(path, 0700) && errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace winsys
