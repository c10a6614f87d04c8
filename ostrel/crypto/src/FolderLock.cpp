/*
 * Takes the flock by opening the folder and gives it up by closing the descriptor; -1 stands for
 * no lock.
 */
#include "FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel {
namespace crypto {

FolderLock::FolderLock(const std::string& systemPath, bool wait) {
  descriptor = open(systemPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  int locked;
  // A signal can interrupt a waiting flock, which is no refusal, so it is tried again.
  do {
    locked = flock(descriptor, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(descriptor);
    descriptor = -1;
  }
}

FolderLock::~FolderLock() {
  if (descriptor >= 0) close(descriptor);
}

}  // namespace crypto
}  // namespace ostrel
