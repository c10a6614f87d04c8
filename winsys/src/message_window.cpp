/*
 * Provides window classes, windows and per-thread message queues inside one process. A class is
 * registered under its instance and name; create_window copies the class's procedure into a record
 * tied to the creating thread and its queue. post_message puts a message on the queue of the
 * window's thread, where get_message takes it out and dispatch_message hands it to the procedure.
 * Classes and windows sit in one registry behind a mutex, which is released before a procedure is
 * called, so that procedures can call back into these functions.
 */
#include "winsys/message_window.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "desktop_membership.h"
#include "winsys/desktop.h"

namespace winsys {
namespace {

// The atoms the system gives to registered classes.
constexpr std::uint32_t first_atom = 0xC000;
// The atoms run from 0xC000 to 0xC000 + 0x4000 - 1 = 0xFFFF, the last value that fits the 16-bit
// result.
constexpr std::uint32_t atom_count = 0x4000;

// Shared by its thread and the records of that thread's windows, so a post still finds a live
// queue after the thread has ended. Quitting is a flag rather than a queued message, which lets
// get_message deliver it last.
struct thread_queue {
  std::mutex mutex;
  std::condition_variable posted_or_quit;
  std::deque<message> posted;
  bool quit = false;
  int quit_code = 0;
};

struct window_record {
  std::shared_ptr<thread_queue> queue;
  std::thread::id owner;
  window_proc proc = nullptr;
  std::intptr_t user_data = 0;
  created_window created;
};

// Every registered class and live window. Lock order: this mutex, then a thread queue's.
struct registry {
  std::mutex mutex;
  std::map<std::pair<hinstance, std::u16string>, registered_class> classes;
  std::unordered_map<hwnd, window_record> windows;
  std::uint32_t next_atom = 0;
  // The number last given out. It is raised before use, so the first window gets 1.
  std::uintptr_t next_window = 0;

  // Null with errno EBADF when the handle is unknown. Call under the mutex.
  window_record* find(hwnd window) {
    const auto it = windows.find(window);
    if (it == windows.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &it->second;
  }

  // A free atom, 0 when all are taken. Call under the mutex.
  std::uint16_t take_atom() {
    // The search goes on from the last atom handed out, so an atom freed by unregister_class is
    // not reused until the counter comes round again.
    for (std::uint32_t tries = 0; tries < atom_count; ++tries) {
      const auto atom = static_cast<std::uint16_t>(first_atom + next_atom);
      next_atom = (next_atom + 1) % atom_count;
      bool used = false;
      for (const auto& entry : classes) used = used || entry.second.atom == atom;
      if (!used) return atom;
    }
    return 0;
  }
};

// Never destroyed: windows may outlive static destructors.
registry& the_registry() {
  static registry* instance = new registry;
  return *instance;
}

std::shared_ptr<thread_queue>& current_queue() {
  // Made on the thread's first use. A thread that only posts needs none, since post_message goes
  // through the window's record.
  thread_local std::shared_ptr<thread_queue> queue = std::make_shared<thread_queue>();
  return queue;
}

// Owned by the calling thread; null with errno set otherwise. Call under the registry mutex.
window_record* find_own(registry& r, hwnd window) {
  window_record* record = r.find(window);
  if (record != nullptr && record->owner != std::this_thread::get_id()) {
    errno = EACCES;
    return nullptr;
  }
  return record;
}

// Only the addresses of these two matter: they give handles that are not null and differ from each
// other.
int module_anchor;
int arrow_anchor;

}  // namespace

hinstance module_handle() { return reinterpret_cast<hinstance>(&module_anchor); }

hcursor arrow_cursor() { return reinterpret_cast<hcursor>(&arrow_anchor); }

std::uint16_t register_class(const window_class_ex& window_class) {
  // The size must match exactly, so a caller has to fill it in with sizeof(window_class_ex).
  if (window_class.size != sizeof(window_class_ex) || window_class.proc == nullptr ||
      window_class.instance == nullptr || window_class.class_name == nullptr ||
      window_class.class_name[0] == u'\0') {
    errno = EINVAL;
    return 0;
  }
  registered_class entry;
  entry.style = window_class.style;
  entry.proc = window_class.proc;
  entry.icon = window_class.icon;
  entry.cursor = window_class.cursor;
  entry.background = window_class.background;
  if (window_class.menu_name != nullptr) entry.menu_name = window_class.menu_name;

  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  // The instance is part of the key: two instances may each register the same name. Names are
  // compared exactly, including case.
  auto key = std::make_pair(window_class.instance, std::u16string(window_class.class_name));
  if (r.classes.count(key) != 0) {
    errno = EEXIST;
    return 0;
  }
  entry.atom = r.take_atom();
  if (entry.atom == 0) {
    errno = ENOMEM;
    return 0;
  }
  r.classes.emplace(std::move(key), entry);
  return entry.atom;
}

bool unregister_class(const char16_t* class_name, hinstance instance) {
  if (class_name == nullptr) {
    errno = EINVAL;
    return false;
  }
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.classes.erase(std::make_pair(instance, std::u16string(class_name))) == 0) {
    errno = ENOENT;
    return false;
  }
  return true;
}

std::optional<registered_class> find_class(const std::u16string& class_name, hinstance instance) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const auto it = r.classes.find(std::make_pair(instance, class_name));
  if (it == r.classes.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock even if the class is unregistered meanwhile.
  return it->second;
}

hwnd create_window(std::uint32_t ex_style, const char16_t* class_name,
                   const char16_t* window_name, std::uint32_t style, int x, int y, int width,
                   int height, hwnd parent, hmenu menu, hinstance instance, void* param) {
  if (class_name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  window_record record;
  record.queue = current_queue();
  record.owner = std::this_thread::get_id();
  record.created = {static_cast<std::uint32_t>(::syscall(SYS_gettid)),
                    class_name,
                    window_name != nullptr ? window_name : u"",
                    style,
                    ex_style,
                    x,
                    y,
                    width,
                    height,
                    parent,
                    menu,
                    instance,
                    param};

  registry& r = the_registry();
  hwnd window;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = r.classes.find(std::make_pair(instance, record.created.class_name));
    if (found == r.classes.end()) {
      errno = ENOENT;
      return nullptr;
    }
    // The record keeps its own copy of the procedure, so unregistering the class later leaves this
    // window working.
    record.proc = found->second.proc;
    // The process id in the upper half makes the handle unique on the machine.
    window = reinterpret_cast<hwnd>(static_cast<std::uintptr_t>(::getpid()) << 32 | ++r.next_window);
    r.windows.emplace(window, record);
  }
  // Only visible windows without a parent join the desktop, and only after the registry mutex is
  // released. The procedure is sent no message about the creation.
  if (parent == nullptr && (style & WS_VISIBLE) != 0) join_desktop(window, record.created);
  return window;
}

bool destroy_window(hwnd window) {
  registry& r = the_registry();
  window_proc proc;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    const window_record* record = find_own(r, window);
    if (record == nullptr) return false;
    proc = record->proc;
  }
  // Called without the mutex, which is not recursive: a procedure that posts a message or reads
  // its user data here would otherwise deadlock. The window is still registered, so such calls
  // work.
  proc(window, WM_DESTROY, 0, 0);
  leave_desktop(window);

  std::lock_guard<std::mutex> guard(r.mutex);
  // Looked up afresh, because the map may have changed while the mutex was free.
  const auto it = r.windows.find(window);
  if (it == r.windows.end()) return true;  // the procedure destroyed it itself
  // Copied out before the erase destroys the record that holds it.
  const std::shared_ptr<thread_queue> queue = it->second.queue;
  r.windows.erase(it);
  // Posting holds the registry mutex, so nothing can be queued for the window after this.
  std::lock_guard<std::mutex> queue_guard(queue->mutex);
  // Drops the window's undelivered messages; those for the thread's other windows keep their
  // order.
  queue->posted.erase(std::remove_if(queue->posted.begin(), queue->posted.end(),
                                     [window](const message& m) { return m.window == window; }),
                      queue->posted.end());
  return true;
}

std::optional<created_window> find_window(hwnd window) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const window_record* record = r.find(window);
  if (record == nullptr) return std::nullopt;
  return record->created;
}

// Works from any thread, unlike destroy_window and dispatch_message. A return of 0 may be the old
// value or a failure, and errno is not cleared on success, so a caller who must tell them apart
// sets it to 0 first.
std::intptr_t set_window_long_ptr(hwnd window, int index, std::intptr_t value) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  window_record* record = r.find(window);
  if (record == nullptr) return 0;
  if (index != GWLP_USERDATA) {
    errno = EINVAL;
    return 0;
  }
  return std::exchange(record->user_data, value);
}

std::intptr_t get_window_long_ptr(hwnd window, int index) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const window_record* record = r.find(window);
  if (record == nullptr) return 0;
  if (index != GWLP_USERDATA) {
    errno = EINVAL;
    return 0;
  }
  return record->user_data;
}

bool post_message(hwnd window, std::uint32_t id, wparam w, lparam l) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const window_record* record = r.find(window);
  if (record == nullptr) return false;
  thread_queue& queue = *record->queue;
  {
    std::lock_guard<std::mutex> queue_guard(queue.mutex);
    queue.posted.push_back({window, id, w, l});
  }
  // The registry mutex is still held here, so the window cannot be erased and the queue reference
  // stays valid.
  queue.posted_or_quit.notify_one();
  return true;
}

int get_message(message* msg) {
  if (msg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  thread_queue& queue = *current_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  // The condition is checked before sleeping, so a message posted before this call is not missed.
  queue.posted_or_quit.wait(lock, [&queue] { return !queue.posted.empty() || queue.quit; });
  // Posted messages go first: after two posts and a post_quit_message, the calls return 1, 1 and
  // then 0.
  if (!queue.posted.empty()) {
    *msg = queue.posted.front();
    queue.posted.pop_front();
    return 1;
  }
  // Cleared so that quitting is reported once; a later call waits again.
  queue.quit = false;
  *msg = {nullptr, WM_QUIT, static_cast<wparam>(queue.quit_code), 0};
  return 0;
}

lresult dispatch_message(const message& msg) {
  window_proc proc;
  {
    registry& r = the_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A window destroyed after its message was fetched ends here with 0 and EBADF, and another
    // thread's window with 0 and EACCES.
    const window_record* record = find_own(r, msg.window);
    if (record == nullptr) return 0;
    proc = record->proc;
  }
  return proc(msg.window, msg.id, msg.w, msg.l);
}

void post_quit_message(int exit_code) {
  // Only the calling thread reads its queue, so nobody is waiting to be woken.
  thread_queue& queue = *current_queue();
  std::lock_guard<std::mutex> guard(queue.mutex);
  queue.quit = true;
  // A second call before the quit is delivered replaces the first exit code.
  queue.quit_code = exit_code;
}

// No message has a default effect, so a procedure that wants its window gone must call
// destroy_window itself.
lresult def_window_proc(hwnd, std::uint32_t, wparam, lparam) { return 0; }

}  // namespace winsys
