#pragma once
// ChildReaper: the process-wide thread that collects the children a ChildProcess let go of while
// they still ran, so that none stays behind as a zombie once it ends. Any thread may hand over a
// child's process descriptor; the reaper collects the child and closes the descriptor on its own
// thread. Created on first use, never destroyed.

#include "ostrel/util/File.h"
#include "ostrel/util/Thread.h"

namespace ostrel {
namespace util {

class ChildReaper : public Thread {
 public:
  // Takes over pidfd, the process descriptor of a child of this process, without waiting for
  // the child. A failure (the reaper cannot start or watch it) closes pidfd and throws.
  static void Adopt(File::Handle pidfd);

 private:
  // Opens the watch set, then starts the thread at priority "low".
  ChildReaper();
  // Collects each child as it ends; runs for the life of the process.
  void Run() override;

  // The descriptors handed over and not yet collected, each registered by its number.
  File::Handle epoll = File::INVALID_HANDLE;
};

}  // namespace util
}  // namespace ostrel
