#include "crash_handler.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "crashkit/crash_state.h"
#include "crashkit/dsn.h"
#include "crashkit/envelope.h"
#include "handler_process.h"
#include "outbox.h"
#include "crashkit/private_files.h"
#include "transport.h"

namespace crashkit {
namespace {

// A private copy of the shared state; the mapping is released.
std::vector<unsigned char> copy_state(const void* mapped, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  return std::vector<unsigned char>(bytes, bytes + size);
}

bool process_alive(int pidfd) {
  pollfd entry = {pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

// Blocks until the watched process ends or the life pipe reaches its end while the kit closes.
// Without a process descriptor (pidfd < 0) the end of the pipe alone tells.
void wait_for_the_end(int pidfd, const crash_state::header* live) {
  pollfd entries[2] = {{handler_process::life_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  nfds_t count = pidfd >= 0 ? 2 : 1;
  for (;;) {
    if (poll(entries, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (count == 2 && entries[1].revents != 0) return;  // the process ended
    if (entries[0].revents != 0) {
      char drained[64];
      const ssize_t got = read(handler_process::life_fd, drained, sizeof drained);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      // End of the pipe: the kit closed, or the process is ending. A pipe closed by mistake while
      // the process lives leaves the process descriptor to watch.
      if (__atomic_load_n(&live->closing, __ATOMIC_ACQUIRE) == 1 || pidfd < 0 ||
          !process_alive(pidfd)) {
        return;
      }
      entries[0] = entries[1];
      count = 1;
    }
  }
}

std::string text_member(const value& scope, const char* key) {
  const auto found = scope.find(key);
  return found != scope.end() && found->is_string() ? found->get<std::string>() : std::string();
}

long long count_member(const value& scope, const char* key, long long fallback) {
  const auto found = scope.find(key);
  return found != scope.end() && found->is_number_unsigned() ? found->get<long long>() : fallback;
}

void complain(const std::string& text) {
  std::fprintf(stderr, "crash handler: %s\n", text.c_str());
}

// Writes the report and tries once to send it.
void report(const crash_state::snapshot& state) {
  const value event = crash_state::crash_event(state);
  envelope report = envelope::for_event(event, sdk_info());

  std::string error;
  const unique_fd database = open_private_folder(text_member(state.scope, "database"), &error);
  const std::unique_ptr<outbox> box =
      database
          ? outbox::open(
                database.get(),
                static_cast<std::size_t>(count_member(state.scope, "max_outbox_envelopes", 64)),
                &error)
          : nullptr;
  if (!box) return complain(error);
  const std::string name = box->store(report.serialize(), report.event_id(), &error);
  if (name.empty()) return complain(error);

  const std::optional<dsn> target = dsn::parse(text_member(state.scope, "dsn"), &error);
  if (!target) return complain("no usable DSN: " + error);
  bool busy = false;
  std::optional<outbox::claim> stored = box->take(name, &busy, &error);
  if (!stored) return;  // the kit's next start took it already
  transport link(*target,
                 std::chrono::milliseconds(count_member(state.scope, "send_timeout_ms", 10000)));
  std::string detail;
  if (link.send(stored->bytes(), &detail) != transport::result::retry) {
    stored->remove();
  } else {
    complain("report kept for the next start (" + detail + ")");
  }
}

}  // namespace

int run_crash_handler() {
  signal(SIGPIPE, SIG_IGN);
  struct stat info = {};
  if (fstat(handler_process::state_fd, &info) != 0 || info.st_size <= 0) return 2;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, handler_process::state_fd, 0);
  if (mapped == MAP_FAILED) return 2;
  close(handler_process::state_fd);
  std::string error;
  if (!crash_state::read(mapped, size, &error)) {
    complain("unusable crash state: " + error);
    return 2;
  }

  const pid_t parent = getppid();
  const unique_fd process(pidfd_open(parent, 0));
  const bool parent_gone = getppid() != parent;  // it ended before it could be watched

  const char ready = 'r';
  if (write(handler_process::ready_fd, &ready, 1) != 1) return 2;
  close(handler_process::ready_fd);

  if (!parent_gone) {
    wait_for_the_end(process ? process.get() : -1, static_cast<const crash_state::header*>(mapped));
  }
  const std::vector<unsigned char> bytes = copy_state(mapped, size);
  munmap(mapped, size);

  const std::optional<crash_state::snapshot> state = crash_state::read(bytes.data(), bytes.size());
  if (!state || state->closing || state->crashed == crash_state::no_crash ||
      !state->consent_allows) {
    return 0;
  }
  report(*state);
  return 0;
}

}  // namespace crashkit
