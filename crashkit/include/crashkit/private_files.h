#pragma once
// File-system steps of the kit, done the careful way: its folders are private to the user (0700)
// and its files too (0600); its own folders and files are never reached through a link, and
// files are replaced atomically. unique_fd owns a descriptor. Any thread may call; a unique_fd is
// used by one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crashkit {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the folder at path (a Windows path lies under the machine root), making it and any
// missing parents with mode 0700 first. The folder itself must not be a link and must belong to
// this user; its mode becomes 0700. An empty descriptor, with the reason in *error, on failure.
unique_fd open_private_folder(const std::string& path, std::string* error);
// The same for the folder `name` inside the open folder `parent`.
unique_fd open_private_folder_at(int parent, const std::string& name, std::string* error);

// Replaces `name` in the open folder with the bytes: a new file (0600) is written, synced and
// renamed over it, so readers see the old or the new content, never a part.
bool write_file_atomic(int folder, const std::string& name, std::string_view bytes,
                       std::string* error);

// The content of a regular file of at most max_bytes, opened without following a link in its
// last component (folder may be AT_FDCWD for a path). nullopt, with the reason, otherwise.
std::optional<std::string> read_regular_file(int folder, const std::string& name,
                                             std::size_t max_bytes, std::string* error);
// The same, reading from an open descriptor.
std::optional<std::string> read_all(int fd, std::size_t max_bytes, std::string* error);

// "<what>: <system error text>" for the current errno.
std::string system_error(const std::string& what);

}  // namespace crashkit
