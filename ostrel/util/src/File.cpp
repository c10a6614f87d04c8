// Files over Linux descriptors: open flags from the Windows arguments, chunked transfers, open
// file description locks, and the static delete and touch helpers.

#include "ostrel/util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "FileSystem.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/TimeSpec.h"
#include "winsys/file_modes.h"

namespace ostrel {
namespace util {
namespace {

// The most one system call is asked to move: below what Linux transfers at once (0x7ffff000),
// so a full chunk means the call did all it was asked.
constexpr std::size_t MAX_TRANSFER = std::size_t(1) << 30;

// The open(2) flags of File::Open's arguments; 0 with ok false for an unknown disposition or a
// truncation without write access.
int OpenFlags(ui32 desiredAccess, ui32 creationDisposition, bool& ok) {
  const bool read = (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
  const bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  int flags = O_CLOEXEC;
  if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if ((desiredAccess & FILE_APPEND_DATA) != 0) flags |= O_APPEND;
  ok = true;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      // A read-only open must never empty the file.
      ok = write;
      flags |= O_TRUNC;
      break;
    default: ok = false;
  }
  // What may be written or created here is the service's own: never reach it through a link.
  if (write || (flags & (O_CREAT | O_TRUNC)) != 0) flags |= O_NOFOLLOW;
  return flags;
}

// One lock request over the region; 87 when its length is 0, which Linux would take as "to
// the end of any file".
bool FillLock(const File::Region& region, short type, struct flock& lock) {
  if (region.length == 0) return false;
  constexpr ui64 maxOffset = static_cast<ui64>(std::numeric_limits<off_t>::max());
  if (region.offset > maxOffset) return false;
  lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(region.offset);
  // A region past the largest offset is locked to the end of any file (length 0 on Linux).
  lock.l_len = region.length > maxOffset - region.offset ? 0 : static_cast<off_t>(region.length);
  return true;
}

}  // namespace

File::File(Endianness endianness) : Serializer(endianness) {}

File::File(Endianness endianness, const std::string& path_, ui32 desiredAccess, ui32 shareMode,
           ui32 creationDisposition, ui32 flagsAndAttributes)
    : Serializer(endianness) {
  Open(path_, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

File::File(Endianness endianness, Handle handle_, const std::string& path_)
    : Serializer(endianness), handle(handle_), path(path_) {}

File::~File() {
  try {
    File::Close();
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

std::size_t File::Read(void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t chunk = std::min(count - done, MAX_TRANSFER);
    const ssize_t got = ::read(handle, static_cast<char*>(buffer) + done, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The bytes already read are the caller's; the error comes with the next call.
      if (done > 0) break;
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
    }
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < chunk) break;
  }
  return done;
}

std::size_t File::Write(const void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t chunk = std::min(count - done, MAX_TRANSFER);
    const ssize_t put = ::write(handle, static_cast<const char*>(buffer) + done, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
    }
    done += static_cast<std::size_t>(put);
    if (static_cast<std::size_t>(put) < chunk) break;
  }
  return done;
}

std::size_t File::GetUnreadCount() const {
  struct stat info;
  if (handle == INVALID_HANDLE || fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    return UNKNOWN_COUNT;
  }
  const off_t position = lseek(handle, 0, SEEK_CUR);
  if (position < 0) return UNKNOWN_COUNT;
  return info.st_size > position ? static_cast<std::size_t>(info.st_size - position) : 0;
}

void File::Open(const std::string& path_, ui32 desiredAccess, ui32 /*shareMode*/,
                ui32 creationDisposition, ui32 /*flagsAndAttributes*/) {
  Close();
  const std::string systemPath = detail::SystemPath(path_);
  bool ok = false;
  const int flags = OpenFlags(desiredAccess, creationDisposition, ok);
  if (!ok) OSTREL_UTIL_THROW_PATH_ERROR(winsys::ERROR_INVALID_PARAMETER, path_);
  int opened;
  do {
    opened = (flags & O_CREAT) != 0 ? winsys::open_creating(systemPath, flags, detail::CREATED_FILE_MODE)
                                    : ::open(systemPath.c_str(), flags);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path_);
  handle = opened;
  path = path_;
}

void File::Close() {
  if (handle == INVALID_HANDLE) return;
  const Handle closing = handle;
  const std::string closedPath = std::move(path);
  // Linux releases the descriptor even when close reports an error: never close it twice.
  handle = INVALID_HANDLE;
  path.clear();
  if (::close(closing) != 0 && errno != EINTR) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, closedPath);
  }
}

void File::Flush() {
  if (fsync(handle) != 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
}

ui64 File::GetDataAvailable() const {
  const ui64 size = GetSize();
  const ui64 position = static_cast<ui64>(Tell());
  return size > position ? size - position : 0;
}

i64 File::Tell() const { return PlatformSeek(0, FromCurrent); }

i64 File::Seek(i64 offset, ui32 whence) { return PlatformSeek(offset, whence); }

ui64 File::GetSize() const {
  struct stat info;
  if (fstat(handle, &info) != 0) return 0;
  return static_cast<ui64>(info.st_size);
}

void File::SetSize(ui64 size) {
  PlatformSeek(static_cast<i64>(size), FromBegin);
  if (ftruncate(handle, static_cast<off_t>(size)) != 0) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  }
}

void File::LockRegion(const Region& region, bool exclusive) {
  SetRegionLock(region, exclusive ? F_WRLCK : F_RDLCK);
}

void File::UnlockRegion(const Region& region) { SetRegionLock(region, F_UNLCK); }

void File::SetRegionLock(const Region& region, short type) {
  struct flock lock;
  if (!FillLock(region, type, lock)) {
    OSTREL_UTIL_THROW_PATH_ERROR(winsys::ERROR_INVALID_PARAMETER, path);
  }
  if (fcntl(handle, F_OFD_SETLK, &lock) != 0) {
    // A conflicting lock is reported as the system reports a locked region.
    const OSTREL_UTIL_ERROR_CODE code = errno == EAGAIN || errno == EACCES
                                            ? static_cast<OSTREL_UTIL_ERROR_CODE>(
                                                  winsys::ERROR_LOCK_VIOLATION)
                                            : OSTREL_UTIL_OS_ERROR_CODE;
    OSTREL_UTIL_THROW_PATH_ERROR(code, path);
  }
}

GUID File::GetId() const {
  struct stat info;
  if (fstat(handle, &info) != 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  return detail::FileId(static_cast<ui64>(info.st_dev), static_cast<ui64>(info.st_ino));
}

i64 File::PlatformSeek(i64 offset, ui32 whence) const {
  const int origin = whence == FromBegin ? SEEK_SET : whence == FromCurrent ? SEEK_CUR : SEEK_END;
  const off_t position = lseek(handle, static_cast<off_t>(offset), origin);
  if (position < 0) OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  return static_cast<i64>(position);
}

void File::Delete(const std::string& path) {
  if (unlink(detail::SystemPath(path).c_str()) != 0) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  }
}

void File::Touch(const std::string& path, ui32 flags, const TimeSpec& lastAccessed,
                 const TimeSpec& lastModified) {
  const std::string systemPath = detail::SystemPath(path);
  struct stat info;
  if (lstat(systemPath.c_str(), &info) != 0) {
    File created(LittleEndian, path, GENERIC_READ | GENERIC_WRITE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                 FILE_ATTRIBUTE_NORMAL);
    created.Close();
    return;
  }
  // Whole seconds, as the system's file times are given them; the other time stays.
  const auto fileTime = [flags](ui32 flag, const TimeSpec& time) {
    struct timespec value = {};
    if ((flags & flag) != 0) {
      value.tv_sec = static_cast<time_t>(time.seconds);
    } else {
      value.tv_nsec = UTIME_OMIT;
    }
    return value;
  };
  const struct timespec times[2] = {fileTime(TouchLastAccessed, lastAccessed),
                                    fileTime(TouchLastModified, lastModified)};
  if (utimensat(AT_FDCWD, systemPath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    OSTREL_UTIL_THROW_PATH_ERROR(OSTREL_UTIL_OS_ERROR_CODE, path);
  }
}

SimpleFile::SimpleFile(Endianness endianness) : File(endianness) {}

SimpleFile::SimpleFile(Endianness endianness, const std::string& path_, ui32 flags)
    : File(endianness) {
  Open(path_, flags);
}

void SimpleFile::Open(const std::string& path_, ui32 flags) {
  ui32 access = 0;
  ui32 share = 0;
  if ((flags & ReadOnly) != 0) {
    access |= GENERIC_READ;
    share |= FILE_SHARE_READ;
  }
  if ((flags & WriteOnly) != 0) {
    access |= GENERIC_WRITE;
    share |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  if ((flags & Append) != 0) access |= FILE_APPEND_DATA;
  const bool create = (flags & Create) != 0;
  const bool truncate = (flags & Truncate) != 0;
  const ui32 disposition = create ? (truncate ? CREATE_ALWAYS : OPEN_ALWAYS)
                                  : (truncate ? TRUNCATE_EXISTING : OPEN_EXISTING);
  File::Open(path_, access, share, disposition, FILE_ATTRIBUTE_NORMAL);
}

ReadOnlyFile::ReadOnlyFile(Endianness endianness, const std::string& path_)
    : SimpleFile(endianness, path_, ReadOnly) {}

TenantFile::TenantFile(Endianness endianness, Handle handle_, const std::string& path_)
    : File(endianness, handle_, path_) {}

TenantFile::~TenantFile() {
  // The owner keeps the descriptor open.
  handle = INVALID_HANDLE;
}

void TenantFile::Close() {
  OSTREL_UTIL_THROW_MESSAGE("TenantFile is not allowed to close the file.");
}

}  // namespace util
}  // namespace ostrel
