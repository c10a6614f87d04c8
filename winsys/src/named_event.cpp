#include "winsys/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <string>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

constexpr std::uint32_t event_magic = 0x4E455654;  // "NEVT"
constexpr std::size_t page_size = 4096;

// The state of one event, in its file (or an anonymous page), shared by every handle.
struct shared_state {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> manual_reset;
  std::atomic<std::uint32_t> signalled;
  std::atomic<std::uint32_t> sets;  // signals so far, for handles that may only wait
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared atomics must be lock-free");

// One word that every set bumps and every waiter sleeps on, in <root>/named_events/wake: a
// waiter checks its events after reading it, so a set in between is never slept through.
// Everybody may write it: the worst a stranger can do is wake waiters for nothing.
struct wake_word {
  std::atomic<std::uint32_t> counter;
};

class scoped_fd {
 public:
  explicit scoped_fd(int fd = -1) : fd_(fd) {}
  ~scoped_fd() { reset(); }
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void* map_page(int fd, bool writable) {
  void* page = ::mmap(nullptr, page_size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED,
                      fd, 0);
  return page == MAP_FAILED ? nullptr : page;
}

std::string events_folder() { return machine_root() + "/named_events"; }

// Holds an exclusive lock on a namespace while an event in it is opened or created, so that of
// two openers only one starts an event afresh.
class namespace_lock {
 public:
  explicit namespace_lock(const std::string& folder) {
    const std::string path = folder + "/.lock";
    fd_.reset(open_creating(path, O_RDWR | O_CLOEXEC, 0644));
    if (fd_.get() < 0) fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  scoped_fd fd_;
};

// Anything but letters, digits, '.', '_' and '-' is %XX in the file name, so a name can never
// leave its folder.
bool file_name_of(std::string_view name, std::string& file) {
  static constexpr char digits[] = "0123456789ABCDEF";
  file.clear();
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '_' || byte == '-' || (byte == '.' && !file.empty())) {
      file += c;
    } else {
      file += '%';
      file += digits[byte >> 4];
      file += digits[byte & 15];
    }
  }
  return !file.empty() && file.size() <= 255;
}

// The folder of a namespace, made when missing; ERROR_SUCCESS or the failure.
std::uint32_t namespace_folder(bool global, std::string& folder) {
  const std::string base = events_folder();
  if (!make_folders(base, 0755)) return last_error();
  // Every user keeps their local namespace here, so whoever comes first makes it open to all
  // (sticky: nobody may remove another's).
  const std::string local = base + "/Local";
  if (!make_folder(local, 01777) && errno != EEXIST) return last_error();
  if (global) {
    folder = base + "/Global";
    if (!make_folder(folder, 0755) && errno != EEXIST) return last_error();
    // A folder that someone else made would let them claim every global name.
    struct stat info {}, root_info {};
    if (::lstat(folder.c_str(), &info) != 0 || ::stat(machine_root().c_str(), &root_info) != 0) {
      return last_error();
    }
    if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != root_info.st_uid) ||
        (info.st_mode & 022) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }
  folder = local + "/" + std::to_string(::geteuid());
  if (!make_folder(folder, 0700) && errno != EEXIST) return last_error();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, timeout,
                   nullptr, 0);
}

}  // namespace

struct named_event::impl {
  shared_state* state = nullptr;
  wake_word* wake = nullptr;
  scoped_fd file;  // holds the shared lock that keeps a named event alive
  bool writable = true;
  bool private_wake = false;    // the wake word lives in the event's own page
  std::uint32_t seen_sets = 0;  // for handles that may only wait

  ~impl() {
    if (wake != nullptr && !private_wake) ::munmap(wake, page_size);
    if (state != nullptr) ::munmap(state, page_size);
  }

  std::uint32_t map_wake() {
    if (!make_folders(events_folder(), 0755)) return last_error();
    const std::string path = events_folder() + "/wake";
    scoped_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
    if (info.st_uid == ::geteuid()) ::fchmod(fd.get(), 0666);
    if (info.st_size < static_cast<off_t>(page_size) && ::ftruncate(fd.get(), page_size) != 0) {
      return last_error();
    }
    wake = static_cast<wake_word*>(map_page(fd.get(), true));
    return wake == nullptr ? last_error() : ERROR_SUCCESS;
  }

  // Takes the signal when there is one: for this wait only, or from everybody when the event
  // resets automatically and this handle may reset it.
  bool take() {
    if (state->manual_reset.load() != 0) return state->signalled.load() != 0;
    if (writable) {
      std::uint32_t expected = 1;
      return state->signalled.compare_exchange_strong(expected, 0);
    }
    const std::uint32_t sets = state->sets.load();
    if (sets == seen_sets) return false;
    seen_sets = sets;
    return true;
  }
};

named_event::named_event(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

named_event::~named_event() = default;

std::unique_ptr<named_event> named_event::create(std::string_view name, bool manual_reset,
                                                 bool initial_state,
                                                 const security_attributes& access,
                                                 std::uint32_t& error, bool& existed) {
  existed = false;
  auto state = std::make_unique<impl>();
  error = state->map_wake();
  if (error != ERROR_SUCCESS && !name.empty()) return nullptr;

  auto start = [&](shared_state* fresh) {
    fresh->manual_reset.store(manual_reset ? 1 : 0);
    fresh->signalled.store(initial_state ? 1 : 0);
    fresh->sets.store(initial_state ? 1 : 0);
    fresh->magic.store(event_magic);
  };

  if (name.empty()) {
    void* page = ::mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      error = last_error();
      return nullptr;
    }
    state->state = static_cast<shared_state*>(page);
    start(state->state);
    // Without the machine's wake word (no events folder) the event still works for waits
    // that list it first.
    if (state->wake == nullptr) {
      state->wake = reinterpret_cast<wake_word*>(static_cast<char*>(page) + page_size / 2);
      state->private_wake = true;
    }
    error = ERROR_SUCCESS;
    return std::unique_ptr<named_event>(new named_event(std::move(state)));
  }

  bool global = false;
  std::string_view rest = name;
  if (rest.substr(0, 7) == "Global\\") {
    global = true;
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == "Local\\") {
    rest.remove_prefix(6);
  }
  std::string file_name;
  if (rest.find('\\') != std::string_view::npos || !file_name_of(rest, file_name)) {
    error = ERROR_INVALID_NAME;
    return nullptr;
  }
  std::string folder;
  error = namespace_folder(global, folder);
  if (error != ERROR_SUCCESS) return nullptr;
  const std::string path = folder + "/" + file_name;

  const namespace_lock lock(folder);
  scoped_fd& fd = state->file;
  fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 && errno == EACCES) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    state->writable = false;
  }
  if (fd.get() < 0 && errno == ENOENT) {
    state->writable = true;
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    access.mode & 0666));
    if (fd.get() >= 0 && ::fchmod(fd.get(), access.mode & 0666) != 0) fd.reset();
  }
  if (fd.get() < 0) {
    error = last_error();
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = last_error();
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Nobody holding it: the event has ended, and this opener starts it afresh.
  const bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  if (!held && !state->writable) {
    error = ERROR_FILE_NOT_FOUND;  // only one who may write can start it
    return nullptr;
  }
  if (!held && info.st_size != static_cast<off_t>(page_size) && ::ftruncate(fd.get(), page_size) != 0) {
    error = last_error();
    return nullptr;
  }
  if (::fstat(fd.get(), &info) != 0 || info.st_size != static_cast<off_t>(page_size)) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  state->state = static_cast<shared_state*>(map_page(fd.get(), state->writable));
  if (state->state == nullptr) {
    error = last_error();
    return nullptr;
  }
  if (!held) {
    start(state->state);
  } else if (state->state->magic.load() != event_magic) {
    error = ERROR_INVALID_DATA;
    return nullptr;
  }
  existed = held;
  if (::flock(fd.get(), LOCK_SH) != 0) {
    error = last_error();
    return nullptr;
  }
  // A pending signal counts for a handle that may only wait.
  state->seen_sets = state->state->sets.load() - state->state->signalled.load();
  error = ERROR_SUCCESS;
  return std::unique_ptr<named_event>(new named_event(std::move(state)));
}

std::uint32_t named_event::set() {
  if (!impl_->writable) return ERROR_ACCESS_DENIED;
  impl_->state->signalled.store(1);
  impl_->state->sets.fetch_add(1);
  impl_->wake->counter.fetch_add(1);
  futex(&impl_->wake->counter, FUTEX_WAKE, INT_MAX, nullptr);
  return ERROR_SUCCESS;
}

std::uint32_t named_event::reset() {
  if (!impl_->writable) return ERROR_ACCESS_DENIED;
  impl_->state->signalled.store(0);
  return ERROR_SUCCESS;
}

bool named_event::is_set() const { return impl_->state->signalled.load() != 0; }

std::uint32_t wait_for_any(const std::vector<named_event*>& events, std::uint32_t timeout_ms) {
  if (events.empty()) return WAIT_FAILED;
  for (const named_event* event : events) {
    if (event == nullptr) return WAIT_FAILED;
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::atomic<std::uint32_t>& wake = events.front()->impl_->wake->counter;
  for (;;) {
    const std::uint32_t seen = wake.load();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]->impl_->take()) return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
    }
    timespec limit{};
    if (timeout_ms != INFINITE) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) return WAIT_TIMEOUT;
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      limit.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
    if (futex(&wake, FUTEX_WAIT, seen, timeout_ms == INFINITE ? nullptr : &limit) != 0 &&
        errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      return WAIT_FAILED;
    }
  }
}

}  // namespace winsys
