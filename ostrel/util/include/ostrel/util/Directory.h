#pragma once
// Directory: lists a folder's entries ("." and ".." included, as the system lists them), and
// creates (with missing ancestors when asked) and deletes (with all contents when asked)
// folders. Directory::Entry describes one file-system object (file, folder or link) with its
// name, attribute bits, dates and size, and has a binary, an XML and a JSON form.
// Threading: a Directory or an Entry is used by one thread at a time; the static operations and
// Entry::StaticInit may be called from any thread. Failures throw Exception.
//
// Objects are seen as the Windows listing shows them, never through a link: a link has the
// attribute FILE_ATTRIBUTE_REPARSE_POINT, a folder FILE_ATTRIBUTE_DIRECTORY, anything else
// (sockets and FIFOs too) FILE_ATTRIBUTE_NORMAL, or FILE_ATTRIBUTE_READONLY when nobody may
// write it. Creation dates are birth times where the file system keeps them, else the time of
// the last status change. Folders and links have size 0.

#include <dirent.h>

#include <cstddef>
#include <string>

#include "ostrel/util/Heap.h"
#include "ostrel/util/Serializable.h"
#include "ostrel/util/Types.h"

namespace winsys {
struct security_attributes;
}  // namespace winsys

namespace ostrel {
namespace util {

namespace detail {
struct FileInfo;
}  // namespace detail

class Directory {
 public:
  class Entry;
  class Watcher;  // DirectoryWatcher.h

  // Reads the attributes and dates of path (the object itself, not what a link points to);
  // failure throws the system error with the path in parentheses.
  explicit Directory(const std::string& path_);
  // Closes an open listing; a failure is logged, never thrown.
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Ends an open listing.
  void Close();
  // Restarts the listing and fills entry from its first record; false when there is none. A
  // folder that is missing or cannot be listed throws the system error.
  bool GetFirstEntry(Entry& entry);
  // Fills entry from the next record; false at the end (the listing stays open until Close)
  // or when no listing is open. An entry removed while being listed is passed over.
  bool GetNextEntry(Entry& entry);

  const std::string& GetPath() const { return path; }
  ui32 GetAttributes() const { return attributes; }
  i64 GetCreationDate() const { return creationDate; }
  i64 GetLastAccessedDate() const { return lastAccessedDate; }
  i64 GetLastModifiedDate() const { return lastModifiedDate; }

  // Does nothing when anything already lies at path. Otherwise creates the folder with the
  // mode of securityAttributes (0755 when null), whatever the umask; with createAncestry every
  // missing folder of the resolved path from the root down ("." and ".." resolved first, so no
  // folder is made that the path leaves again). A folder another process makes meanwhile
  // counts as made. A relative path counts from the current folder; a ".." above the root
  // throws -1 "Invalid path: %s", a ':' past a leading drive 123 before anything is made.
  static void Create(const std::string& path, bool createAncestry,
                     const winsys::security_attributes* securityAttributes = nullptr);
  // Removes the folder at path; recursive removes all its contents first, depth first, and
  // never follows a link: links are removed, not entered, and a path that is itself a link
  // throws. Without recursive a folder that is not empty throws 145 with the path.
  static void Delete(const std::string& path, bool recursive);

 private:
  // Fills entry from the next record of the open listing.
  bool ReadEntry(Entry& entry);

  std::string path;
  DIR* findHandle = nullptr;
  ui32 attributes = 0;
  i64 creationDate = -1;
  i64 lastAccessedDate = -1;
  i64 lastModifiedDate = -1;
};

class Directory::Entry : public Serializable {
 public:
  OSTREL_UTIL_DECLARE_HEAP(Directory::Entry, 64)

  // Stored values: the file system an entry was read on, and its kind.
  enum FileSystemType : ui8 {
    WindowsFileSystem = 0,  // "Windows": attributes and creationDate
    POSIXFileSystem = 1,    // "POSIX": mode and lastStatusDate
  };
  enum EntryType : ui8 {
    InvalidType = 0,  // "invalid"
    FileType = 1,     // "file"
    FolderType = 2,   // "folder"
    LinkType = 3,     // "link"
  };

  ui8 fileSystem = WindowsFileSystem;
  ui8 type = InvalidType;
  std::string name;
  union {
    ui32 attributes = 0;  // WindowsFileSystem
    i32 mode;             // POSIXFileSystem
  };
  union {
    i64 creationDate = -1;  // WindowsFileSystem
    i64 lastStatusDate;     // POSIXFileSystem
  };
  i64 lastAccessedDate = -1;
  i64 lastModifiedDate = -1;
  ui64 size = 0;

  Entry() = default;
  // Reads the object at path (not what a link points to); name is its last component. Failure
  // throws the system error with the path in parentheses.
  explicit Entry(const std::string& path);
  Entry(const Entry&) = default;
  Entry& operator=(const Entry&) = default;

  // The kind of an object with these attribute bits: a reparse point is a link, then a
  // directory a folder, then any of the bits of 0x68a3 a file; anything else is invalid.
  static ui8 TypeFromAttributes(ui32 attributes);

  // Registers "Directory::Entry" for the readers that create objects by type name; -1 "'%s' is
  // already registered." when another class took the name.
  static void StaticInit();

  // The text forms carry two "Type" items: the header's first, then the entry's kind; readers
  // take the last one of the name for the kind.
  std::size_t Size() const override;
  const char* Type() const override;  // "Directory::Entry"
  ui16 Version() const override;      // 1
  void Read(const TextHeader& header, const JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, Serializer& serializer) override;
  void Write(JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(Serializer& serializer) const override;

 private:
  friend class Directory;

  // A Windows entry named name with what the system tells of the object.
  void Fill(const std::string& name_, const detail::FileInfo& info);
};

}  // namespace util
}  // namespace ostrel
