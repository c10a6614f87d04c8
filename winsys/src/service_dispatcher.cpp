/*
 * Runs one service inside this process: the service's main function gets a thread of its own,
 * while the thread that called start_service_ctrl_dispatcher becomes the control loop. Controls
 * come from post_service_control or, through a pipe, from signals, and wait in one queue until
 * judge lets them reach the registered handler. Whatever may change that judgement, such as a new
 * handler, a status report or the end of main, writes a wake byte so that the loop looks at the
 * queue again. The loop ends when main has returned and the service has either reported itself
 * stopped or has no handler.
 */
#include "winsys/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/service_manager.h"
#include "winsys/unicode.h"

namespace winsys {
namespace {

constexpr std::size_t report_limit = 10000;
// A byte on the loop's pipe that only wakes it; other bytes are signal numbers.
constexpr unsigned char wake_byte = 0;

struct pending_control {
  std::uint32_t control;
  std::uint32_t event_type;
  // A copy, since the control may be delivered long after the poster's own data is gone.
  std::optional<wts_session_notification> data;
};

// A control on its way to the handler, with the handler as it was registered then.
struct delivery {
  pending_control control;
  service_handler_ex handler;
  void* context;
};

// The one control loop of the process. Guarded by mutex, except the pipe, which only the loop
// opens and closes while no other thread may use it (running is false then).
struct dispatcher {
  std::mutex mutex;
  bool running = false;
  // Raised before each run, so the first handle is 1 and not null, and a handle kept from an
  // earlier run no longer matches.
  std::uint64_t generation = 0;  // the value of the current loop's status handle
  std::u16string name;
  std::string name_utf8;
  service_handler_ex handler = nullptr;
  void* context = nullptr;
  // Tells "no report yet" from a reported state; until it is set, state and accepted mean nothing.
  bool reported = false;
  std::uint32_t state = 0;
  std::uint32_t accepted = 0;
  bool main_returned = false;
  std::deque<pending_control> controls;
  int pipe_read = -1;
  int pipe_write = -1;
};

dispatcher& the_dispatcher() {
  static dispatcher* instance = new dispatcher;  // never destroyed: signals may still arrive
  return *instance;
}

struct report_record {
  std::mutex mutex;
  std::deque<service_status_report> reports;
};

report_record& records() {
  static report_record instance;
  return instance;
}

// The pipe's write end for the signal handler, which must not lock the dispatcher's mutex: the
// thread it interrupts may hold it.
std::atomic<int> signal_pipe{-1};

extern "C" void on_control_signal(int signal_number) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // A full pipe drops the signal: the loop has controls enough to read.
  if (write(signal_pipe.load(), &byte, 1) < 0) {
  }
  errno = saved;
}

constexpr int control_signals[] = {SIGINT, SIGTERM, SIGPWR};

std::uint32_t control_of_signal(int signal_number) {
  return signal_number == SIGPWR ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP;
}

// Call under the mutex: the pipe is closed under it too, so the descriptor cannot go away between
// the test and the write.
void wake(const dispatcher& d) {
  const unsigned char byte = wake_byte;
  if (d.pipe_write >= 0 && write(d.pipe_write, &byte, 1) < 0) {
  }
}

// The name becomes a file name in service_status_report_file, so it must not be able to point to
// another folder.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The bit a service must have reported in controls_accepted to get this control; 0 means the
// control needs no consent.
std::uint32_t accept_bit(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    default: return 0;
  }
}

enum class verdict { deliver, hold, drop };

// What becomes of a control now. Call under the dispatcher's mutex.
verdict judge(const dispatcher& d, const pending_control& c) {
  // Without a handler a control waits as long as main may still register one; after main has
  // returned nobody is left to take it.
  if (d.handler == nullptr) return d.main_returned ? verdict::drop : verdict::hold;
  const std::uint32_t bit = accept_bit(c.control);
  if (bit == 0) return verdict::deliver;
  // Stop, shutdown, pause and continue wait until the start is over. A service that reports start
  // pending and then running with only SERVICE_ACCEPT_STOP gets a stop posted early, while a
  // shutdown posted early is dropped at that point.
  const bool starting = !d.reported || d.state == SERVICE_START_PENDING;
  if (bit == SERVICE_ACCEPT_SESSIONCHANGE) {
    // A session change waits just for the first report; during start pending the accepted bits
    // already decide.
    if (!d.reported) return verdict::hold;
    return (d.accepted & bit) != 0 ? verdict::deliver : verdict::drop;
  }
  if (starting) return verdict::hold;
  if (d.state == SERVICE_STOPPED || d.state == SERVICE_STOP_PENDING) return verdict::drop;
  return (d.accepted & bit) != 0 ? verdict::deliver : verdict::drop;
}

// The next control to hand to the handler, dropping the refused ones; held ones keep their
// places.
std::optional<delivery> next_control(dispatcher& d) {
  const std::lock_guard<std::mutex> lock(d.mutex);
  // A held control does not block those behind it: a control that needs no accept bit overtakes a
  // stop that waits for the start to end.
  for (auto it = d.controls.begin(); it != d.controls.end();) {
    switch (judge(d, *it)) {
      case verdict::deliver: {
        // Copied before the erase, which destroys the element, and used after the mutex is
        // released.
        delivery next{*it, d.handler, d.context};
        d.controls.erase(it);
        return next;
      }
      case verdict::drop: it = d.controls.erase(it); break;
      case verdict::hold: ++it; break;
    }
  }
  return std::nullopt;
}

bool finished(dispatcher& d) {
  const std::lock_guard<std::mutex> lock(d.mutex);
  // A main that returns early does not end the service: with a handler registered the loop goes on
  // until SERVICE_STOPPED is reported.
  return d.main_returned && (d.handler == nullptr || (d.reported && d.state == SERVICE_STOPPED));
}

// Call under the dispatcher's mutex. The records' mutex is taken inside it, so code that holds the
// records' mutex must not go on to lock the dispatcher's. Failures to write the file or the
// database are ignored; the report in memory stays.
void record_report(const dispatcher& d, const service_status_report& status) {
  report_record& r = records();
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    if (r.reports.size() == report_limit) r.reports.pop_front();
    r.reports.push_back(status);
  }
  const std::string file = service_status_report_file(d.name_utf8);
  const std::string folder = file.substr(0, file.rfind('/'));
  if (make_folders(folder, 0755)) {
    const nlohmann::ordered_json line{{"service_type", status.service_type},
                                      {"current_state", status.current_state},
                                      {"controls_accepted", status.controls_accepted},
                                      {"win32_exit_code", status.win32_exit_code},
                                      {"service_specific_exit_code", status.service_specific_exit_code},
                                      {"check_point", status.check_point},
                                      {"wait_hint", status.wait_hint},
                                      {"pid", static_cast<std::int64_t>(getpid())}};
    const std::string text = line.dump() + "\n";
    const int fd = open_creating(file, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      // One write of a short line with O_APPEND: readers see whole lines.
      if (write(fd, text.data(), text.size()) < 0) {
      }
      close(fd);
    }
  }
  // Reads the whole description first because update_service replaces all of it. A service that is
  // not in the database is passed over.
  service_description service;
  if (get_service(d.name_utf8, service) == ERROR_SUCCESS) {
    service.status = {status.current_state, status.check_point, status.wait_hint};
    update_service(service);
  }
}

sigset_t control_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : control_signals) sigaddset(&set, signal_number);
  return set;
}

// The control signals go to the loop while it runs: the handler is set, then let_through lets the
// signals through on the loop's thread, where those kept since keep_early_service_controls arrive
// at once. Constructed, let through and destroyed on the loop's thread.
class signal_handling {
 public:
  explicit signal_handling(int pipe_write) {
    // Set before the handlers are installed, so the first signal already finds the pipe.
    signal_pipe.store(pipe_write);
    struct sigaction action {};
    action.sa_handler = on_control_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(control_signals); ++i) {
      sigaction(control_signals[i], &action, &previous_[i]);
    }
    // With a null set this changes nothing and just reads the mask for the destructor.
    pthread_sigmask(SIG_BLOCK, nullptr, &previous_mask_);
  }
  void let_through() {
    const sigset_t signals = control_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  ~signal_handling() {
    // The mask goes back before the old actions: if the control signals were blocked at the start,
    // one that comes to this thread in between stays pending instead of meeting the old action.
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    for (std::size_t i = 0; i < std::size(control_signals); ++i) {
      sigaction(control_signals[i], &previous_[i], nullptr);
    }
  }
  signal_handling(const signal_handling&) = delete;
  signal_handling& operator=(const signal_handling&) = delete;

 private:
  struct sigaction previous_[std::size(control_signals)] {};
  sigset_t previous_mask_{};
};

void run_loop(dispatcher& d) {
  for (;;) {
    // The mutex is free while the handler runs, so the handler can call set_service_status, which
    // locks it. The data pointer leads into next and is valid for this one call.
    while (std::optional<delivery> next = next_control(d)) {
      pending_control& c = next->control;
      void* data = c.data ? &*c.data : nullptr;
      next->handler(c.control, c.event_type, data, next->context);
    }
    // No change is lost between this test and poll: whoever makes it also writes a byte, and poll
    // then returns at once.
    if (finished(d)) return;
    // Waiting in poll rather than read: a blocking call where signal handlers also run at once
    // under the thread sanitizer.
    pollfd readable{d.pipe_read, POLLIN, 0};
    if (poll(&readable, 1, -1) < 0 && errno != EINTR) return;
    // An interrupted poll leaves revents at 0, and the loop starts over.
    if ((readable.revents & POLLIN) == 0) continue;
    unsigned char byte = wake_byte;
    const ssize_t got = read(d.pipe_read, &byte, 1);
    if (got < 0 && errno != EINTR) return;
    if (got == 1 && byte != wake_byte) {
      const std::lock_guard<std::mutex> lock(d.mutex);
      d.controls.push_back({control_of_signal(byte), 0, std::nullopt});
    }
  }
}

}  // namespace

// Blocks until the service is finished. The table must hold exactly one service followed by an
// empty entry. A second call during a run is refused, but after the return a new run may start.
std::uint32_t start_service_ctrl_dispatcher(const service_table_entry* table) {
  if (table == nullptr || table[0].name == nullptr || table[0].main == nullptr || table[1].name != nullptr ||
      table[1].main != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::u16string name(table[0].name);
  const std::string name_utf8 = utf16_to_utf8(name);
  if (!valid_name(name_utf8)) return ERROR_INVALID_NAME;

  dispatcher& d = the_dispatcher();
  int fds[2];
  {
    const std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
    if (pipe2(fds, O_CLOEXEC) != 0) return last_error();
    // All state is reset before the service's thread exists, so main can register at once and sees
    // nothing of an earlier run.
    d.running = true;
    ++d.generation;
    d.name = name;
    d.name_utf8 = name_utf8;
    d.handler = nullptr;
    d.context = nullptr;
    d.reported = false;
    d.state = 0;
    d.accepted = 0;
    d.main_returned = false;
    d.controls.clear();
    d.pipe_read = fds[0];
    d.pipe_write = fds[1];
  }
  {
    signal_handling signals(fds[1]);
    // A writable copy for argv. It must outlive the service's thread, and the join below is in the
    // same scope.
    std::u16string argument = name;
    char16_t* argv[] = {argument.data(), nullptr};
    const service_main_function main = table[0].main;
    std::thread service_thread([&d, main, &argv] {
      main(1, argv);
      // Set and announced under the mutex, so the loop judges held controls again and can notice
      // the end.
      const std::lock_guard<std::mutex> lock(d.mutex);
      d.main_returned = true;
      wake(d);
    });
    // Only now: the service's thread, and every thread it starts, keeps what this one kept.
    signals.let_through();
    run_loop(d);
    service_thread.join();
  }
  // The earlier signal actions are back by now, so closing the pipe does not leave
  // on_control_signal installed with a closed descriptor.
  const std::lock_guard<std::mutex> lock(d.mutex);
  signal_pipe.store(-1);
  close(d.pipe_read);
  close(d.pipe_write);
  d.pipe_read = d.pipe_write = -1;
  d.controls.clear();
  d.handler = nullptr;
  d.running = false;
  return ERROR_SUCCESS;
}

// Call before other threads start: the mask belongs to a thread and is inherited by those it
// creates. The signals stay pending until the dispatcher lets them through.
void keep_early_service_controls() {
  const sigset_t signals = control_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::uint32_t register_service_ctrl_handler_ex(const char16_t* name, service_handler_ex handler,
                                               void* context, service_status_handle& handle) {
  handle = nullptr;
  dispatcher& d = the_dispatcher();
  const std::lock_guard<std::mutex> lock(d.mutex);
  // An exact comparison, case included, with the name from the table.
  if (!d.running || name == nullptr || d.name != name) return ERROR_SERVICE_NOT_IN_EXE;
  if (handler == nullptr) return ERROR_INVALID_PARAMETER;
  // Registering again replaces the handler, also for controls already queued.
  d.handler = handler;
  d.context = context;
  // The handle is the generation number in the form of a pointer; nothing may dereference it.
  handle = reinterpret_cast<service_status_handle>(static_cast<std::uintptr_t>(d.generation));
  wake(d);
  return ERROR_SUCCESS;
}

std::uint32_t set_service_status(service_status_handle handle, const service_status_report& status) {
  dispatcher& d = the_dispatcher();
  const std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running || handle == nullptr ||
      reinterpret_cast<std::uintptr_t>(handle) != static_cast<std::uintptr_t>(d.generation)) {
    return ERROR_INVALID_HANDLE;
  }
  d.reported = true;
  d.state = status.current_state;
  d.accepted = status.controls_accepted;
  // Done before the mutex is released, so by the time the loop sees a stopped state the report has
  // been recorded.
  record_report(d, status);
  wake(d);
  return ERROR_SUCCESS;
}

// Success means that the control is queued, not that the handler gets it: judge may still hold or
// drop it.
std::uint32_t post_service_control(std::uint32_t control, std::uint32_t event_type,
                                   const wts_session_notification* data) {
  dispatcher& d = the_dispatcher();
  const std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running) return ERROR_SERVICE_NOT_ACTIVE;
  d.controls.push_back({control, event_type, data != nullptr ? std::optional(*data) : std::nullopt});
  wake(d);
  return ERROR_SUCCESS;
}

std::vector<service_status_report> service_status_reports() {
  report_record& r = records();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return {r.reports.begin(), r.reports.end()};
}

void clear_service_status_reports() {
  report_record& r = records();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.reports.clear();
}

std::string service_status_report_file(const std::string& name) {
  return machine_root() + "/services/status_reports/" + name + ".jsonl";
}

}  // namespace winsys
