#pragma once
// File: the library's handle to an operating-system file. It is a Serializer, so the typed
// forms read and write files directly; it adds seeking, sizing, region locks (open file
// description locks, which also conflict with other processes' record locks) and flushing,
// and static helpers to delete and touch files. SimpleFile opens with portable flags,
// ReadOnlyFile reads an existing file, TenantFile wraps a descriptor that somebody else owns.
// Threading: no lock; one thread uses a file object at a time. Failures throw Exception with the
// system code and the path in parentheses; the destructor closes and never throws.
//
// Paths are UTF-8 in Windows or Linux form ("C:\x" lies under the machine root). Share modes
// are accepted but not enforced: Linux has no mandatory sharing. A file that may be written or
// created is never opened through a symbolic link in its last component, and a created file
// gets mode 0644.

#include <cstddef>
#include <string>

#include "ostrel/util/GUID.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class TimeSpec;

// The Windows values of File::Open's arguments.
constexpr ui32 GENERIC_READ = 0x80000000u;
constexpr ui32 GENERIC_WRITE = 0x40000000u;
constexpr ui32 FILE_READ_DATA = 0x0001;
constexpr ui32 FILE_WRITE_DATA = 0x0002;
constexpr ui32 FILE_APPEND_DATA = 0x0004;  // writes always go to the end of the file
constexpr ui32 FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ui32 FILE_SHARE_READ = 0x1;
constexpr ui32 FILE_SHARE_WRITE = 0x2;
constexpr ui32 FILE_SHARE_DELETE = 0x4;
constexpr ui32 CREATE_NEW = 1;
constexpr ui32 CREATE_ALWAYS = 2;
constexpr ui32 OPEN_EXISTING = 3;
constexpr ui32 OPEN_ALWAYS = 4;
constexpr ui32 TRUNCATE_EXISTING = 5;
// Attribute bits, also those of directory entries.
constexpr ui32 FILE_ATTRIBUTE_READONLY = 0x1;
constexpr ui32 FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr ui32 FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr ui32 FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr ui32 FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr ui32 FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ui32 FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr ui32 FILE_ATTRIBUTE_COMPRESSED = 0x800;
constexpr ui32 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
constexpr ui32 FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

class File : public Serializer {
 public:
  using Handle = int;
  static constexpr Handle INVALID_HANDLE = -1;

  // A byte range for the region locks.
  struct Region {
    ui64 offset = 0;
    ui64 length = 0;
  };

  // Seek origins; any other value counts from the end.
  enum Whence : ui32 {
    FromBegin = 0,
    FromCurrent = 1,
    FromEnd = 2,
  };

  // Touch flags.
  enum TouchFlags : ui32 {
    TouchLastAccessed = 1,
    TouchLastModified = 2,
  };

  // Closed, with an empty path.
  explicit File(Endianness endianness = LittleEndian);
  // Opens as Open does; a failure leaves the constructor by its exception.
  File(Endianness endianness, const std::string& path, ui32 desiredAccess, ui32 shareMode,
       ui32 creationDisposition, ui32 flagsAndAttributes);
  // Closes an open file; a failure is logged, never thrown.
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Counts of any size; the system is asked in chunks. A short count (the end of the file, or
  // what a pipe had) is returned without throwing; 0 at the end of the file.
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  // What is left to read of a regular file, UNKNOWN_COUNT for pipes and the like.
  std::size_t GetUnreadCount() const override;

  // Closes the file (virtually), then opens path. Access: GENERIC_READ / FILE_READ_DATA read,
  // GENERIC_WRITE / FILE_WRITE_DATA / FILE_APPEND_DATA write. Disposition: CREATE_NEW,
  // CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS or TRUNCATE_EXISTING (which needs write access);
  // anything else throws 87. flagsAndAttributes is accepted and has no effect here.
  virtual void Open(const std::string& path, ui32 desiredAccess, ui32 shareMode,
                    ui32 creationDisposition, ui32 flagsAndAttributes);
  // Closes when open; the handle is then invalid and the path empty, also when closing failed.
  virtual void Close();
  // Flushes the system's buffers of the file to the disk.
  virtual void Flush();
  // GetSize () - Tell (), 0 when the position lies beyond the end.
  virtual ui64 GetDataAvailable() const;
  virtual i64 Tell() const;
  // The new position.
  virtual i64 Seek(i64 offset, ui32 whence);
  // The file's size; 0 when the system cannot tell.
  virtual ui64 GetSize() const;
  // Cuts or extends the file to size; the position is then size.
  virtual void SetSize(ui64 size);
  // Takes a shared or exclusive lock on the region without waiting: a region another holder
  // locked throws 33 at once. A length reaching past the largest offset locks to the end of
  // any file; a length of 0 throws 87. Shared locks need read access, exclusive ones write.
  virtual void LockRegion(const Region& region, bool exclusive);
  virtual void UnlockRegion(const Region& region);

  // The file's identity: four little-endian 32-bit words, the high and low halves of the
  // device, then of the file number. Two paths of the same file give the same identity.
  GUID GetId() const;

  bool IsOpen() const { return handle != INVALID_HANDLE; }
  Handle GetHandle() const { return handle; }
  const std::string& GetPath() const { return path; }

  // Deletes the file (a link itself, never what it points to); a folder throws 5.
  static void Delete(const std::string& path);
  // An existing path gets the whole seconds of lastAccessed (flag TouchLastAccessed) and
  // lastModified (flag TouchLastModified) as its times; a link's own times are set. A missing
  // path is created empty, its times left as they are.
  static void Touch(const std::string& path, ui32 flags, const TimeSpec& lastAccessed,
                    const TimeSpec& lastModified);

 protected:
  // For TenantFile: wraps an open descriptor.
  File(Endianness endianness, Handle handle_, const std::string& path_);

  Handle handle = INVALID_HANDLE;
  std::string path;

 private:
  i64 PlatformSeek(i64 offset, ui32 whence) const;
  // One F_OFD_SETLK of the region with the given lock type.
  void SetRegionLock(const Region& region, short type);
};

// A File opened with portable flags.
class SimpleFile : public File {
 public:
  enum Flags : ui32 {
    ReadOnly = 1,   // GENERIC_READ, share read
    WriteOnly = 2,  // GENERIC_WRITE, share write and delete
    ReadWrite = 3,
    Create = 4,     // with Truncate CREATE_ALWAYS, else OPEN_ALWAYS
    Truncate = 8,   // without Create TRUNCATE_EXISTING
    Append = 16,    // adds FILE_APPEND_DATA
  };

  explicit SimpleFile(Endianness endianness = LittleEndian);
  SimpleFile(Endianness endianness, const std::string& path, ui32 flags);

  using File::Open;
  // Neither Create nor Truncate opens an existing file.
  virtual void Open(const std::string& path, ui32 flags);
};

// An existing file opened for reading.
class ReadOnlyFile : public SimpleFile {
 public:
  ReadOnlyFile(Endianness endianness, const std::string& path);
};

// A File over a descriptor it does not own: it never closes it. Close throws -1 "TenantFile
// is not allowed to close the file.", so it cannot be reopened either.
class TenantFile : public File {
 public:
  TenantFile(Endianness endianness, Handle handle, const std::string& path = std::string());
  ~TenantFile() override;

  void Close() override;
};

}  // namespace util
}  // namespace ostrel
