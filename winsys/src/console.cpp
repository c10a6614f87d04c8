#include "winsys/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace winsys {

struct console_tag {
  FILE* (*file)();
  std::uint16_t attributes;
};

namespace {

FILE* output_file() { return stdout; }
FILE* error_file() { return stderr; }

console_tag output_console{output_file, DEFAULT_CONSOLE_ATTRIBUTES};
console_tag error_console{error_file, DEFAULT_CONSOLE_ATTRIBUTES};
// Guards both consoles' attributes and keeps each change and its sequence together.
std::mutex attributes_mutex;

std::atomic<std::uint32_t> output_code_page{65001};

// ANSI numbers its colours red 1, green 2, blue 4; the console's bits are blue 1, green 2, red 4.
unsigned ansi_colour(unsigned bits) {
  return ((bits & 4u) != 0 ? 1u : 0u) | (bits & 2u) | ((bits & 1u) != 0 ? 4u : 0u);
}

// The SGR sequence that shows attributes; the console's default is the terminal's default.
std::string sgr_sequence(std::uint16_t attributes) {
  if (attributes == DEFAULT_CONSOLE_ATTRIBUTES) return "\x1b[0m";
  std::string sequence = "\x1b[0;";
  sequence += std::to_string(((attributes & FOREGROUND_INTENSITY) != 0 ? 90u : 30u) +
                             ansi_colour(attributes & 7u));
  const unsigned background = (attributes >> 4) & 0xFu;
  if (background != 0) {
    sequence += ';';
    sequence +=
        std::to_string(((background & 8u) != 0 ? 100u : 40u) + ansi_colour(background & 7u));
  }
  sequence += 'm';
  return sequence;
}

struct signal_event {
  int signal_number;
  std::uint32_t ctrl_type;
};
constexpr signal_event signal_events[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

// The handler list and whether the signal side is set up. Never destroyed: signals may arrive
// while static destructors run.
struct ctrl_handlers {
  std::mutex mutex;
  std::vector<handler_routine> handlers;
  bool installed = false;
};

ctrl_handlers& the_ctrl_handlers() {
  static ctrl_handlers* instance = new ctrl_handlers;
  return *instance;
}

// The writing end of the self-pipe, read by the signal handler.
std::atomic<int> signal_pipe{-1};

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // A full pipe drops the signal: the events already queued will stop the process anyway.
  if (write(signal_pipe.load(), &byte, 1) < 0) {
  }
  errno = saved_errno;
}

// Calls the handlers, the last added first, until one handles the event; otherwise gives the
// signal its default action.
void deliver(int signal_number) {
  std::uint32_t ctrl_type = 0;
  for (const signal_event& entry : signal_events) {
    if (entry.signal_number == signal_number) ctrl_type = entry.ctrl_type;
  }
  std::vector<handler_routine> handlers;
  {
    ctrl_handlers& state = the_ctrl_handlers();
    std::lock_guard<std::mutex> guard(state.mutex);
    handlers = state.handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(ctrl_type) != 0) return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  kill(getpid(), signal_number);
}

extern "C" void* read_signals(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  for (;;) {
    unsigned char byte = 0;
    const ssize_t count = read(fd, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return nullptr;
    deliver(byte);
  }
}

// The pipe, its reading thread and the signal handlers. Call under the list's mutex.
bool install_signal_handling() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int saved_errno = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved_errno;
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, read_signals,
                                    reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[0])));
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    close(fds[0]);
    close(fds[1]);
    errno = result;
    return false;
  }
  pthread_setname_np(thread, "console-ctrl");
  signal_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const signal_event& entry : signal_events) sigaction(entry.signal_number, &action, nullptr);
  return true;
}

}  // namespace

console_handle get_std_handle(std::uint32_t std_handle) {
  if (std_handle == STD_OUTPUT_HANDLE) return &output_console;
  if (std_handle == STD_ERROR_HANDLE) return &error_console;
  errno = EINVAL;
  return nullptr;
}

bool get_console_text_attribute(console_handle console, std::uint16_t* attributes) {
  if (console == nullptr || attributes == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> guard(attributes_mutex);
  *attributes = console->attributes;
  return true;
}

bool set_console_text_attribute(console_handle console, std::uint16_t attributes) {
  if (console == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> guard(attributes_mutex);
  console->attributes = attributes;
  FILE* file = console->file();
  if (isatty(fileno(file)) == 1) std::fputs(sgr_sequence(attributes).c_str(), file);
  return true;
}

std::uint32_t get_console_output_cp() { return output_code_page.load(); }

bool set_console_output_cp(std::uint32_t code_page) {
  if (code_page == 0) {
    errno = EINVAL;
    return false;
  }
  output_code_page.store(code_page);
  return true;
}

bool set_console_ctrl_handler(handler_routine handler, bool add) {
  if (handler == nullptr) {
    errno = EINVAL;
    return false;
  }
  ctrl_handlers& state = the_ctrl_handlers();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (add) {
    if (!state.installed) {
      if (!install_signal_handling()) return false;
      state.installed = true;
    }
    state.handlers.push_back(handler);
    return true;
  }
  for (auto it = state.handlers.rbegin(); it != state.handlers.rend(); ++it) {
    if (*it == handler) {
      state.handlers.erase(std::next(it).base());
      return true;
    }
  }
  errno = EINVAL;
  return false;
}

}  // namespace winsys
