#include "ostrel/util/FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "FileSystem.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"
#include "ostrel/util/StringUtils.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

namespace {

// Log files hold what the service saw: readable by its own user only.
constexpr mode_t LOG_FILE_MODE = 0600;

// Creates an empty file at path when nothing lies there; a link or anything else that is
// already there is left alone (the open that follows refuses a link).
void CreateOwnerOnly(const std::string& path) {
  const std::string systemPath = detail::SystemPath(path);
  int created;
  do {
    created = ::open(systemPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     LOG_FILE_MODE);
  } while (created < 0 && errno == EINTR);
  if (created >= 0) {
    ::close(created);
  } else if (errno != EEXIST) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  }
}

// The run-time library's rename; its errno becomes the exception's code.
void Rename(const std::string& from, const std::string& to) {
  if (std::rename(detail::SystemPath(from).c_str(), detail::SystemPath(to).c_str()) != 0) {
    const int error = errno;
    OSTREL_UTIL_THROW(error, FormatCRTErrorCode(error));
  }
}

void WriteAll(File& file, const std::string& text) {
  if (text.empty()) return;
  if (file.Write(text.data(), text.size()) != text.size()) {
    OSTREL_UTIL_THROW_PATH_ERROR(winsys::ERROR_DISK_FULL, file.GetPath());
  }
}

}  // namespace

FileLogger::FileLogger(const std::string& path_, bool archive_, std::size_t maxArchiveCount_,
                       ui64 maxLogFileSize_, ui32 level_)
    : Logger(level_),
      path(path_),
      archive(archive_),
      maxArchiveCount(maxArchiveCount_),
      maxLogFileSize(maxLogFileSize_),
      file(LittleEndian) {}

void FileLogger::Log(const std::string&, ui32 level_, const std::string& header,
                     const std::string& message) {
  if (!Accepts(level_, header, message)) return;
  bool rotated = true;
  try {
    ArchiveLog();
  } catch (const std::exception& exception) {
    // The entry still goes to the full log below.
    ReportFailure("could not rotate the log", exception);
    rotated = false;
  }
  try {
    if (!Path(path).Exists()) {
      // Also when the log was deleted while open: a new one is made.
      file.Close();
      const std::string directory = Path(path).GetDirectory(false);
      if (!directory.empty()) Directory::Create(directory, true);
    }
    if (!file.IsOpen()) OpenLog(SimpleFile::ReadWrite | SimpleFile::Create | SimpleFile::Append);
    file.Seek(0, File::FromEnd);
    WriteAll(file, header);
    WriteAll(file, message);
    if (rotated) failing = false;
  } catch (const std::exception& exception) {
    ReportFailure("could not write the log", exception);
    try {
      std::fputs((header + message).c_str(), stderr);
      std::fflush(stderr);
    } catch (...) {
      // Out of memory: the report above is all there is.
    }
  }
}

void FileLogger::Flush(const TimeSpec&) {
  if (file.IsOpen()) file.Flush();
}

void FileLogger::ArchiveLog() {
  if (!archive || maxArchiveCount == 0 || !Path(path).Exists()) return;
  if (Directory::Entry(path).size <= maxLogFileSize) return;
  file.Close();
  // Only the archives below the first free number move; the oldest is replaced, never deleted,
  // and only when every number is taken. A rename that failed last time left a free number, so
  // retrying drops nothing more.
  std::size_t free = 1;
  while (free < maxArchiveCount && Path(GetArchivePath(free)).Exists()) ++free;
  for (std::size_t number = free; number > 1; --number) {
    Rename(GetArchivePath(number - 1), GetArchivePath(number));
  }
  Rename(path, GetArchivePath(1));
  OpenLog(SimpleFile::ReadWrite | SimpleFile::Create);
}

std::string FileLogger::GetArchivePath(std::size_t number) const {
  return FormatString("%s.%zu", path.c_str(), number);
}

void FileLogger::OpenLog(ui32 flags) {
  CreateOwnerOnly(path);
  file.Open(path, flags);
}

void FileLogger::ReportFailure(const char* what, const std::exception& exception) {
  if (failing) return;
  failing = true;
  std::fprintf(stderr, "FileLogger (%s) %s: %s\n", path.c_str(), what, exception.what());
  std::fflush(stderr);
}

}  // namespace util
}  // namespace ostrel
