#pragma once
// FileLogger: a sink that appends entries to a log file, creating its folder on the first entry
// and, with archiving on, rotating a file larger than maxLogFileSize into the archives
// "<path>.1" (newest) ... "<path>.<maxArchiveCount>" (oldest) before the next write.
// The log file is created owner-only (0600) and never opened through a link. A failed write or
// rotation is reported on the standard error stream, with the entry, and retried with the next.
// Called by one thread at a time (Logger's rule); the file stays open between entries.

#include <cstddef>
#include <string>

#include "ostrel/util/File.h"
#include "ostrel/util/Logger.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class FileLogger : public Logger {
 public:
  // Nothing touches the disk until the first entry.
  FileLogger(const std::string& path, bool archive, std::size_t maxArchiveCount,
             ui64 maxLogFileSize, ui32 level);

  void Log(const std::string& subsystem, ui32 level, const std::string& header,
           const std::string& message) override;
  // Flushes the open file's system buffers; timeSpec is not used.
  void Flush(const TimeSpec& timeSpec) override;

  // Rotates the log when archiving is on and the file is larger than maxLogFileSize: the
  // archives up to the first free number move up by one (the oldest is replaced only when all
  // exist), then the log becomes archive 1 and a new empty log is opened. Renames only; the first
  // failing rename throws its errno (FormatCRTErrorCode) and leaves the log closed, so a retry
  // never drops a further archive.
  void ArchiveLog();

 private:
  // FormatString ("%s.%zu", path, number).
  std::string GetArchivePath(std::size_t number) const;
  // Opens the log at path, creating it owner-only when missing.
  void OpenLog(ui32 flags);
  // Reports a failure on the standard error stream, once until the log works again.
  void ReportFailure(const char* what, const std::exception& exception);

  const std::string path;
  const bool archive;
  const std::size_t maxArchiveCount;
  const ui64 maxLogFileSize;
  SimpleFile file;
  bool failing = false;
};

}  // namespace util
}  // namespace ostrel
