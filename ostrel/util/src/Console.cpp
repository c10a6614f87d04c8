// Serialised, coloured console output and the console control handler.

#include "ostrel/util/Console.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "RunLoopInternal.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/MainRunLoop.h"
#include "ostrel/util/WindowsUtils.h"
#include "winsys/console.h"

namespace ostrel {
namespace util {
namespace {

// One queued print.
class PrintJob : public RunLoop::Job {
 public:
  // The job owns its text, since the caller's string may be gone by the time the queue runs it.
  PrintJob(std::string text_, StdStream stream_, ui16 color_)
      : text(std::move(text_)),
        stream(stream_),
        color(color_) {}

  void Execute(const std::atomic<bool>& done) override {
    // A print whose turn comes after the stop was requested is dropped without output.
    if (IsStopRequested(done)) return;
    // A print that fails is recorded on the job and nowhere else: reporting it would print again.
    try {
      PrintStringWithColor(text, stream, color);
    } catch (...) {
      detail::RecordFailure(*this);
    }
  }

 private:
  const std::string text;
  const StdStream stream;
  const ui16 color;
};

// Switches the output code page to UTF-8 and, for a colour, the stream's attributes, for one
// print; puts both back when it goes.
class PrintScope {
 public:
  PrintScope(StdStream stream, ui16 color) : codePage(winsys::get_console_output_cp()) {
    winsys::set_console_output_cp(CP_UTF8);
    // Colour 0 means plain text: console stays null, so the attributes are neither changed here
    // nor put back later.
    if (color == 0) return;
    console = winsys::get_std_handle(stream != StdOut ? winsys::STD_ERROR_HANDLE
                                                      : winsys::STD_OUTPUT_HANDLE);
    winsys::get_console_text_attribute(console, &attributes);
    winsys::set_console_text_attribute(console,
                                       static_cast<ui16>(color | winsys::FOREGROUND_INTENSITY));
  }
  ~PrintScope() {
    RestoreAttributes();
    winsys::set_console_output_cp(codePage);
  }
  PrintScope(const PrintScope&) = delete;
  PrintScope& operator=(const PrintScope&) = delete;

  // Clearing console makes a second call do nothing, so the destructor can call this again after
  // an early restore without touching the attributes twice.
  void RestoreAttributes() {
    if (console == nullptr) return;
    winsys::set_console_text_attribute(console, attributes);
    console = nullptr;
  }

 private:
  const ui32 codePage;
  winsys::console_handle console = nullptr;
  ui16 attributes = 0;
};

void StopMainRunLoop() {
  RunLoop* mainRunLoop = MainRunLoop::GetInstance();
  // A control event can arrive while there is no main loop; then there is nothing to stop.
  if (mainRunLoop != nullptr) mainRunLoop->Stop(true, true);
}

}  // namespace

Console* ConsoleInstanceCreator::operator()() const { return new Console(true, true); }

Console* ConsoleInstanceCreator::operator()(bool threaded, bool hookCtrlBreak) const {
  return new Console(threaded, hookCtrlBreak);
}

// With threaded unset no queue exists, and that null jobQueue is what PrintString and
// FlushPrintQueue test to choose the direct path.
Console::Console(bool threaded, bool hookCtrlBreak) {
  if (threaded) {
    jobQueue = RefCounted::SharedPtr<JobQueue>(new JobQueue(
        "Console",
        detail::UnlimitedFifo(), 1, 0, 0xFFFFFFFFu, nullptr));
  }
  if (hookCtrlBreak && !winsys::set_console_ctrl_handler(CtrlHandler, true)) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
}

Console::~Console() = default;

// Without a queue the text is printed on the calling thread and a failure is thrown to the caller.
// With one, the call returns after queueing, and a failed print shows only on its job.
void Console::PrintString(const std::string& text, StdStream stream, ui16 color) {
  if (!jobQueue) {
    PrintStringWithColor(text, stream, color);
    return;
  }
  jobQueue->EnqJob(RefCounted::SharedPtr<RunLoop::Job>(new PrintJob(text, stream, color)), false,
                   TimeSpec::Infinite);
}

void Console::FlushPrintQueue(const TimeSpec& timeSpec) {
  // Direct prints are complete when PrintString returns, so without a queue there is nothing to
  // wait for.
  if (jobQueue) jobQueue->WaitForIdle(timeSpec);
}

// The system calls this on a thread of its own. Returning 1 marks the event as handled; returning
// 0 passes it to the next handler, in the end the default one, which terminates the process.
int Console::CtrlHandler(ui32 event) {
  switch (event) {
    case winsys::CTRL_C_EVENT:
    case winsys::CTRL_BREAK_EVENT:
    case winsys::CTRL_SHUTDOWN_EVENT:
      StopMainRunLoop();
      return 1;
    // A logoff is marked as handled without stopping the main loop, so the program carries on.
    case winsys::CTRL_LOGOFF_EVENT:
      return 1;
    case winsys::CTRL_CLOSE_EVENT:
      StopMainRunLoop();
      return 0;
    default:
      return 0;
  }
}

// Keeps the first error only: a flush failure does not replace that of a short write. The throw
// waits until the scope has closed, so the code page is already back when the exception leaves.
void PrintStringWithColor(const std::string& text, StdStream stream, ui16 color) {
  FILE* file = stream != StdOut ? stderr : stdout;
  int error = 0;
  {
    PrintScope scope(stream, color);
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno;
    scope.RestoreAttributes();
    if (std::fflush(file) != 0 && error == 0) error = errno;
  }
  if (error != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(error));
}

}  // namespace util
}  // namespace ostrel
