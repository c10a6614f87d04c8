#pragma once
// The mark that an install of the product started: the file "installation.json.installing"
// beside the installation record, made (and synced) before the first product file is written
// and removed once the finished install's record is saved. The install holds the file locked
// (flock) while it runs, so a mark whose lock is free was left by an install that did not finish
// (its process was killed, or it failed): that install is to be run again. Owns its descriptor;
// one thread at a time.

#include <memory>

#include <boost/filesystem/path.hpp>

namespace vexo::installer {

class install_marker {
 public:
  // Makes the mark (or takes over the one there) and waits for its lock; null when it cannot be
  // made (logged).
  static std::unique_ptr<install_marker> begin();
  // The mark of an install that did not finish, locked; null when there is none, or while an
  // install holds it.
  static std::unique_ptr<install_marker> take_unfinished();
  // Lets the lock go; the mark stays.
  ~install_marker();
  install_marker(const install_marker&) = delete;
  install_marker& operator=(const install_marker&) = delete;

  // The install is finished: the mark goes.
  void finish();

  // Where the mark lies.
  static boost::filesystem::path path();

 private:
  explicit install_marker(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace vexo::installer
