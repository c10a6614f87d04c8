/*
 * Reports changes inside watched folders to observers, using inotify on a thread of its own.
 * AddWatch and RemoveWatch change the watches map under spinLock, while Run sleeps in poll until
 * changes arrive or the destructor signals stopHandle. Run hands what it reads to Report, which
 * looks up the matching watches under the same lock and then calls their observers on the watcher
 * thread. Several watches can share one kernel descriptor, so RemoveWatch ends it only with its
 * last user.
 */
#include "ostrel/util/DirectoryWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

#include "FileSystem.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/Path.h"
#include "ostrel/util/StringUtils.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {
namespace {

// Names added and removed (renames included), and changes of content, size and attributes.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_ONLYDIR;
// A read fails when the next record doesn't fit. A record takes 16 bytes plus at most 256 for the
// name and its zero, so at least 30 fit here.
constexpr std::size_t BUFFER_SIZE = 8192;

enum class Change { None, Added, Removed, Modified };

// Renames are the old name removed and the new one added.
Change ChangeOf(uint32_t mask) {
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return Change::Added;
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return Change::Removed;
  if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) return Change::Modified;
  return Change::None;
}

// What a removal reports: a default entry with only the name.
Directory::Entry RemovedEntry(const std::string& name) {
  Directory::Entry entry;
  entry.name = name;
  return entry;
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(Directory::Watcher::Watch)

Directory::Watcher::Watch::Watch(int inotifyHandle, const std::string& directory_,
                               Observer* observer_)
    : directory(directory_), observer(observer_) {
  // IN_ONLYDIR in the mask makes this fail for a path that is not a folder. A folder already
  // watched through this handle yields the same descriptor again.
  descriptor = inotify_add_watch(inotifyHandle, detail::SystemPath(directory).c_str(), WATCH_MASK);
  if (descriptor < 0) {
    OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(OSTREL_UTIL_OS_ERROR_CODE, " (%s)",
                                             directory.c_str());
  }
}

Directory::Watcher::Watcher() : Thread("Watcher") {
  inotifyHandle = inotify_init1(IN_CLOEXEC);
  if (inotifyHandle < 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  stopHandle = eventfd(0, EFD_CLOEXEC);
  if (stopHandle < 0) {
    const OSTREL_UTIL_ERROR_CODE code = OSTREL_UTIL_OS_ERROR_CODE;
    close(inotifyHandle);
    OSTREL_UTIL_THROW_ERROR_CODE(code);
  }
  try {
    // Comes last, as the thread polls both handles. If it throws, the destructor won't run, so the
    // handles are closed here.
    Create(PRIORITY_NORMAL, NO_AFFINITY);
  } catch (...) {
    close(stopHandle);
    close(inotifyHandle);
    throw;
  }
}

Directory::Watcher::~Watcher() {
  // The thread uses the handles and the watches: it goes first.
  const uint64_t one = 1;
  // Makes stopHandle readable, which wakes poll in Run. Nothing reads the counter back, so the
  // signal isn't lost when the thread is busy in Report.
  if (write(stopHandle, &one, sizeof one) == sizeof one) Wait(TimeSpec::Infinite);
  watches.clear();
  close(stopHandle);
  close(inotifyHandle);
}

Directory::Watcher::WatchId Directory::Watcher::AddWatch(const std::string& directory,
                                                     Observer* observer) {
  // Held from before the kernel watch exists until the map holds it, so Report can't look up an
  // early record's descriptor and find nothing.
  LockGuard<SpinLock> guard(spinLock);
  void* memory = Watch::operator new(sizeof(Watch), std::nothrow);
  if (memory == nullptr) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to create a watch for: %s", directory.c_str());
  }
  std::unique_ptr<Watch> watch;
  try {
    watch.reset(new (memory) Watch(inotifyHandle, directory, observer));
  } catch (...) {
    Watch::operator delete(memory, std::nothrow);
    throw;
  }
  const WatchId id = ++lastId;
  watches.emplace(id, std::move(watch));
  return id;
}

// Needs spinLock held and the watch still alive. If ids 1 and 2 share descriptor 5, removing 1
// finds 2 and keeps the kernel watch; removing 2 then finds no other and ends it.
void Directory::Watcher::DropWatch(const Watch& watch) {
  for (const auto& entry : watches) {
    if (entry.second.get() != &watch && entry.second->descriptor == watch.descriptor) return;
  }
  inotify_rm_watch(inotifyHandle, watch.descriptor);
}

void Directory::Watcher::RemoveWatch(WatchId id) {
  LockGuard<SpinLock> guard(spinLock);
  const auto found = watches.find(id);
  if (found == watches.end()) {
    OSTREL_UTIL_THROW_MESSAGE("Can't find the watch for id: %" PRIx64, id);
  }
  DropWatch(*found->second);
  watches.erase(found);
}

std::string Directory::Watcher::GetDirectory(WatchId id) {
  LockGuard<SpinLock> guard(spinLock);
  const auto found = watches.find(id);
  return found == watches.end() ? std::string() : found->second->directory;
}

void Directory::Watcher::Run() {
  // Report reads inotify_event structures in place, so the start must be aligned for them; the
  // kernel pads names to keep later records aligned.
  alignas(inotify_event) char buffer[BUFFER_SIZE];
  pollfd handles[2] = {{inotifyHandle, POLLIN, 0}, {stopHandle, POLLIN, 0}};
  for (;;) {
    if (poll(handles, 2, -1) < 0) continue;
    // Tested before the changes, so a stop wins over records still queued.
    if (handles[1].revents != 0) return;
    const ssize_t length = read(inotifyHandle, buffer, sizeof buffer);
    if (length <= 0) continue;
    try {
      Report(buffer, static_cast<std::size_t>(length));
    }
    OSTREL_UTIL_CATCH_AND_LOG
  }
}

void Directory::Watcher::Report(const char* records, std::size_t length) {
  struct Target {
    WatchId id;
    std::string directory;
    Observer* observer;
  };
  std::vector<Target> targets;
  for (std::size_t offset = 0; offset < length;) {
    const auto* record = reinterpret_cast<const inotify_event*>(records + offset);
    // len counts the name with its zero padding: with a 16-byte header, a len of 16 moves offset
    // by 32. strnlen below cuts the padding off.
    offset += sizeof(inotify_event) + record->len;
    // Records about the folder itself (its removal, the end of a watch) name nothing in it.
    if (record->len == 0) continue;
    const std::string name(record->name, strnlen(record->name, record->len));
    targets.clear();
    {
      // Copies what the callbacks need, so that they run unlocked and an observer can itself call
      // AddWatch or RemoveWatch.
      LockGuard<SpinLock> guard(spinLock);
      for (const auto& entry : watches) {
        const Watch& watch = *entry.second;
        if (watch.descriptor == record->wd && watch.observer != nullptr) {
          targets.push_back(Target{entry.first, watch.directory, watch.observer});
        }
      }
    }
    if (targets.empty()) continue;
    if (IsUTF8String(name.data(), name.size()) != nullptr) {
      OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    }
    const Change change = ChangeOf(record->mask);
    if (change == Change::None) continue;
    // The watches share the folder, so one reading of the entry serves them all.
    const std::string& directory = targets.front().directory;
    const Directory::Entry entry = change == Change::Removed
                                       ? RemovedEntry(name)
                                       : Directory::Entry(MakePath(directory, name));
    for (const Target& target : targets) {
      Observer& observer = *target.observer;
      switch (change) {
        case Change::Added: observer.OnEntryAdded(target.id, target.directory, entry); break;
        case Change::Removed: observer.OnEntryRemoved(target.id, target.directory, entry); break;
        default: observer.OnEntryModified(target.id, target.directory, entry);
      }
    }
  }
}

}  // namespace util
}  // namespace ostrel
