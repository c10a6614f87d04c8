#pragma once
// Directory::Watcher reports names added to, removed from and modified in watched folders (not
// their sub-folders) to each watch's observer; a rename is the old name removed, then the new
// one added. One process-wide thread, "Watcher", serves every watch through one inotify
// instance. AddWatch, RemoveWatch and GetDirectory may be called from any thread, observers
// included; notifications run on the watcher thread with no lock held, one watch's in the
// order the system recorded them. Created on first use and kept for the life of the process.

#include <map>
#include <memory>
#include <string>

#include "ostrel/util/Directory.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Thread.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class Directory::Watcher : public Thread, public Singleton<Directory::Watcher, SpinLock> {
 public:
  // Names a watch; never reused while the process runs.
  using WatchId = ui64;

  // Implemented by users; must outlive its watches. Exceptions are logged, and drop the rest
  // of the batch of changes being reported.
  class Observer {
   public:
    virtual ~Observer() = default;
    // The entry is read from the file system when reported.
    virtual void OnEntryAdded(WatchId id, const std::string& directory,
                              const Directory::Entry& entry) = 0;
    // A default entry carrying only the name.
    virtual void OnEntryRemoved(WatchId id, const std::string& directory,
                                const Directory::Entry& entry) = 0;
    // A change of content, size or attributes; the entry is read from the file system.
    virtual void OnEntryModified(WatchId id, const std::string& directory,
                                 const Directory::Entry& entry) = 0;
  };

  // One watched folder; owned by the watcher.
  class Watch {
   public:
    OSTREL_UTIL_DECLARE_HEAP(Directory::Watcher::Watch, 64)

    // Starts watching directory (a drive path lies under the machine root) on the watcher's
    // inotify instance; a folder that cannot be watched throws the system's code with the path
    // in parentheses.
    Watch(int inotifyHandle, const std::string& directory_, Observer* observer_);

    const std::string directory;  // as given: what notifications carry
    Observer* const observer;  // may be null: nothing is reported
    int descriptor;            // the inotify watch; shared by watches of the same folder
  };

  // Starts the thread "Watcher"; a failure throws the system's code.
  Watcher();
  // Stops and waits for the thread, then drops every watch.
  ~Watcher() override;

  // -1 "Unable to create a watch for: %s" when no memory is left; the watch's errors otherwise.
  WatchId AddWatch(const std::string& directory, Observer* observer);
  // -1 "Can't find the watch for id: %x" for an unknown id.
  void RemoveWatch(WatchId id);
  // The watched folder as given to AddWatch; empty for an unknown id.
  std::string GetDirectory(WatchId id);

 protected:
  void Run() override;

 private:
  // Ends the folder's inotify watch unless another watch still uses it. Under spinLock.
  void DropWatch(const Watch& watch);
  // Reports one batch of inotify records.
  void Report(const char* records, std::size_t length);

  int inotifyHandle = -1;
  int stopHandle = -1;  // an eventfd that ends Run
  std::map<WatchId, std::unique_ptr<Watch>> watches;
  WatchId lastId = 0;
  SpinLock spinLock;
};

}  // namespace util
}  // namespace ostrel
