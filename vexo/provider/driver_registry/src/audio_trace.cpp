/*
 * Formats trace lines and sends each to the sinks chosen at construction: the debugger output, a
 * private file, or both. Print first drops a line outside the level, then waits for the gate,
 * builds the text in a fixed stack buffer and writes it out. The gate exists only when the file
 * could be opened, and a wait that times out does not suppress the line. Without a file the
 * debugger sink still works.
 */
#include "audio_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "winsys/debug_output.h"
#include "winsys/temp_path.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {
namespace {

constexpr std::size_t line_capacity = 512;

// A cut line may end inside a character: ill-formed bytes become U+FFFD.
std::u16string to_utf16(const char* text) {
  std::u16string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Ends only if decode_utf8 reports a nonzero length for ill-formed bytes too, since nothing else
  // shrinks n.
  for (std::size_t n = std::strlen(text); n > 0;) {
    const winsys::decoded_utf8 step = winsys::decode_utf8(bytes, n);
    winsys::append_utf16(out, step.valid ? step.code_point : U'\uFFFD');
    bytes += step.length;
    n -= step.length;
  }
  return out;
}

// Opens (creating or emptying) the file only inside an existing folder, never through a link.
std::FILE* open_trace_file(const std::string& folder) {
  struct stat info {};
  // lstat describes a link itself, so a folder that is a symbolic link fails the directory test.
  if (folder.empty() || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  const std::string path = folder + "/audio.txt";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A file left by an earlier start keeps no wider mode.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "w+");
  // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
  // here.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

CMyTrace::CMyTrace(const std::string& folder, std::int32_t level, std::uint32_t sinks)
    : level_(level), sinks_(sinks), file_(open_trace_file(folder)) {
  if (file_ != nullptr) gate_ = std::make_unique<Gate>();
  Print(4, "CMyTrace::CreateTrace", __LINE__, "%d = CMyTrace::CreateTrace(%s)\n", file_ != nullptr ? 1 : 0,
        folder.c_str());
}

CMyTrace::~CMyTrace() {
  // Has to come before fclose, because this line may itself go to the file.
  Print(4, "CMyTrace::ReleaseTrace", __LINE__, "%d = CMyTrace::ReleaseTrace()\n", 1);
  if (file_ != nullptr) std::fclose(file_);
}

CMyTrace& CMyTrace::Instance() {
  static CMyTrace trace(winsys::get_service_temp_path() + "Vexo", 1, debugger_sink);
  return trace;
}

CMyTrace::Lock::Lock(Gate* gate) : gate_(gate) {
  if (gate_ == nullptr) return;
  std::unique_lock<std::mutex> guard(gate_->mutex);
  // The mutex guards only the busy flag and is not held while a line is written. A timeout leaves
  // held_ false, so the destructor does not clear a flag that belongs to another thread.
  held_ = gate_->released.wait_for(guard, std::chrono::milliseconds(5000), [this] { return !gate_->busy; });
  if (held_) gate_->busy = true;
}

CMyTrace::Lock::~Lock() {
  if (!held_) return;
  {
    const std::lock_guard<std::mutex> guard(gate_->mutex);
    gate_->busy = false;
  }
  gate_->released.notify_one();
}

void CMyTrace::Print(std::int32_t level, const char* function, int line, const char* format, ...) {
  if (level < 1 || level > level_) return;
  const Lock lock(gate_.get());

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // Atomic because a line whose wait timed out may run beside the holder. Lines dropped by level
  // take no number, and the first number is 0.
  const std::uint32_t number = lines_.fetch_add(1);

  char text[line_capacity] = {};
  int used = std::snprintf(text, sizeof text, "%ld` %d` %02d:%02d:%02d.%03d` 0x%X` %s(%d)` ",
                           static_cast<long>(number), level, local.tm_hour, local.tm_min, local.tm_sec,
                           static_cast<int>(millis), static_cast<unsigned>(::syscall(SYS_gettid)),
                           function, line);
  if (used < 0) return;
  // snprintf returns the length the prefix needed, not what fitted. A prefix of 60 leaves the
  // message 452 bytes, 451 characters and the terminator; from 511 on there is no room and the
  // message is left out.
  if (static_cast<std::size_t>(used) < sizeof text - 1) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, sizeof text - used, format, arguments);
    va_end(arguments);
  }
  if (text[0] == '\0') return;
  if ((sinks_ & debugger_sink) != 0) {
    winsys::output_debug_string(to_utf16(text).c_str());
  }
  if ((sinks_ & file_sink) != 0 && file_ != nullptr) {
    std::fputs(text, file_);
    std::fflush(file_);
  }
}

}  // namespace vexo::driver_registry
