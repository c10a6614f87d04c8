#pragma once
// A folder the installer writes into, reached without following a symbolic link: below the
// machine root (or below "/" for a path outside it) every component is opened with O_NOFOLLOW,
// so a link that whoever may write a folder on the way planted there never leads a write, or a
// detection, somewhere else. The machine root itself is the administrator's choice and is taken
// as it is. Files are put into the folder under a temporary name and renamed into place, so a
// file is never seen half written. Owns its descriptor; one thread at a time.

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vexo::installer {

class link_free_folder {
 public:
  using created_callback = std::function<void(const boost::filesystem::path& folder)>;  // once a folder

  // Opens the folder (an absolute path). With `created` set, missing folders are made on the
  // way (0755, whatever the umask) and each one made is passed to it. On failure the folder is
  // not open and `error` says why: too_many_symbolic_link_levels when a component is a link,
  // not_a_directory when one is something else, the system's error otherwise; `failed_creation`
  // tells whether making a folder failed.
  link_free_folder(const boost::filesystem::path& folder, const created_callback& created,
                   boost::system::error_code& error, bool& failed_creation);
  ~link_free_folder();
  link_free_folder(const link_free_folder&) = delete;
  link_free_folder& operator=(const link_free_folder&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const boost::filesystem::path& path() const { return path_; }

  // Puts a copy of the source at `name` in the folder: a regular file's bytes (with the
  // source's permission bits and the owner's write bit) or a link as a link, written under a
  // temporary name and renamed over whatever was there. Anything else fails.
  void replace_with_copy(const boost::filesystem::path& source, const std::string& name,
                         boost::system::error_code& error) const;
  // True when `name` is a regular file (not a link) with the source file's bytes; it is then
  // made writable for its owner.
  bool holds_same_file(const boost::filesystem::path& source, const std::string& name) const;
  // Removes the temporary copies that a replacement cut short left in the folder.
  void remove_temporary_copies() const;

 private:
  int fd_ = -1;
  boost::filesystem::path path_;
};

// True when no component of the absolute path below its anchor (the machine root, or "/") is a
// symbolic link; the check ends at the first component that does not exist. A relative path is
// never link-free: what it names depends on the current folder.
bool is_link_free(const boost::filesystem::path& path);

}  // namespace vexo::installer
