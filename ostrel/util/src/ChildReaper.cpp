#include "ChildReaper.h"

#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {

ChildReaper::ChildReaper() : Thread("ChildReaper") {
  epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  try {
    Create(PRIORITY_LOW, NO_AFFINITY);
  } catch (...) {
    ::close(epoll);
    throw;
  }
}

void ChildReaper::Adopt(File::Handle pidfd) {
  try {
    // A failed start leaves no instance behind: the next hand-over tries again.
    static ChildReaper* const instance = new ChildReaper;
    // Registering while the thread waits is enough: the wait sees the new descriptor at once.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = pidfd;
    if (epoll_ctl(instance->epoll, EPOLL_CTL_ADD, pidfd, &event) != 0) {
      OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
    }
  } catch (...) {
    ::close(pidfd);
    throw;
  }
}

void ChildReaper::Run() {
  constexpr int capacity = 16;
  epoll_event events[capacity];
  for (;;) {
    // With a valid set and buffer the only failure is an interruption (count -1): wait again.
    const int count = epoll_wait(epoll, events, capacity, -1);
    for (int i = 0; i < count; ++i) {
      const File::Handle pidfd = events[i].data.fd;
      // Readable means ended. A descriptor whose child is gone some other way is dropped too.
      siginfo_t info{};
      if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == 0) {
        continue;
      }
      epoll_ctl(epoll, EPOLL_CTL_DEL, pidfd, nullptr);
      ::close(pidfd);
    }
  }
}

}  // namespace util
}  // namespace ostrel
