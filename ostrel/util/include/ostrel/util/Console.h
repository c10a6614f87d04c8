#pragma once
// Console: text output to the process's standard output or error, in UTF-8 and optionally in a
// colour. A threaded console queues every print as a job on its one-worker job queue "Console",
// so prints from many threads come out whole and in order without blocking their callers. A
// console can also install a control handler that stops the main run loop on Ctrl+C, Ctrl+Break,
// close and shut-down. Any thread may print; with a queue the printing happens on its worker.
// Instance is created on first use and never destroyed.

#include <string>

#include "ostrel/util/JobQueue.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

// Which stream a print goes to; any value other than StdOut is standard error.
enum StdStream : i32 {
  StdOut = 0,
  StdErr = 1,
};

class Console;

// Makes the process-wide console: threaded, with the control handler, unless the first
// CreateInstance names both.
struct ConsoleInstanceCreator {
  Console* operator()() const;
  Console* operator()(bool threaded, bool hookCtrlBreak) const;
};

class Console : public Singleton<Console, SpinLock, ConsoleInstanceCreator> {
 public:
  // threaded: prints are queued on the job queue "Console" (one worker, normal priority).
  // hookCtrlBreak: installs CtrlHandler for the rest of the process's life; when that fails,
  // throws the system's code.
  Console(bool threaded, bool hookCtrlBreak);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Prints text in color (a console colour: red 4, green 2, yellow 6, magenta 5, white 7; 0 keeps
  // the current attributes). With a queue the call returns at once and a failure to print is
  // not reported; without one it prints before returning and throws what the write throws.
  void PrintString(const std::string& text, StdStream stream, ui16 color);
  // Waits at most timeSpec for the prints queued so far to be written; nothing without a queue.
  void FlushPrintQueue(const TimeSpec& timeSpec);

  // The console control handler. Stops the main run loop (cancelling its jobs) when it exists,
  // for Ctrl+C, Ctrl+Break, close and shut-down; it never creates it. Nonzero (handled) for
  // Ctrl+C, Ctrl+Break, log-off and shut-down; 0 for close, so the next handler ends the
  // process, and for anything else. Log-off stops nothing: a service hears of every user's
  // log-off, and none of them is a reason for it to stop.
  static int CtrlHandler(ui32 event);

 private:
  RefCounted::SharedPtr<JobQueue> jobQueue;
};

// Writes text on the stream in UTF-8 (the output code page is switched to 65001 for the write)
// and, when color is not 0, in color with the intensity bit added; then flushes the stream. The
// code page and the attributes are restored also when the write fails, which throws the
// system's code.
void PrintStringWithColor(const std::string& text, StdStream stream, ui16 color);

}  // namespace util
}  // namespace ostrel
