#pragma once
// An exclusive flock on a folder, held while the object lives, shared by processes: a key file's
// save holds its own folder's until the folder is gone, so that another save's clean-up never
// takes it for a leftover. The folder is opened without following a link. Internal to the
// library; one thread at a time.

#include <string>

namespace ostrel {
namespace crypto {

class FolderLock {
 public:
  // Opens the folder at the system path and takes the lock, waiting for it or not; Held tells
  // whether it was had.
  FolderLock(const std::string& systemPath, bool wait);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool Held() const { return descriptor >= 0; }
  // The open folder, while held.
  int GetDescriptor() const { return descriptor; }

 private:
  int descriptor = -1;
};

}  // namespace crypto
}  // namespace ostrel
