// Directory entries and their binary, XML and JSON forms.


#include <cstring>
#include <pugixml.hpp>

#include "FileSystem.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/File.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/Path.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

constexpr const char* ENTRY_TYPE = "Directory::Entry";
// None of the Read methods looks at the header's version, so a changed layout needs a new number
// here and a branch on it there.
constexpr ui16 VERSION = 1;
// Attribute bits that make an object a file.
constexpr ui32 FILE_ATTRIBUTES_MASK = 0x68a3;

// Any value other than WindowsFileSystem is written as "POSIX".
const char* FileSystemText(ui8 fileSystem) {
  return fileSystem == Directory::Entry::WindowsFileSystem ? "Windows" : "POSIX";
}

// The match is exact and case-sensitive. Any other text, an empty one included, selects POSIX and
// with it the Mode and LastStatusDate fields.
ui8 FileSystemFromText(const std::string& text) {
  return text == "Windows" ? Directory::Entry::WindowsFileSystem
                           : Directory::Entry::POSIXFileSystem;
}

const char* TypeText(ui8 type) {
  switch (type) {
    case Directory::Entry::FileType: return "file";
    case Directory::Entry::FolderType: return "folder";
    case Directory::Entry::LinkType: return "link";
    default: return "invalid";
  }
}

// Inverse of TypeText. Unknown or empty text becomes InvalidType rather than an error.
ui8 TypeFromText(const std::string& text) {
  if (text == "file") return Directory::Entry::FileType;
  if (text == "folder") return Directory::Entry::FolderType;
  if (text == "link") return Directory::Entry::LinkType;
  return Directory::Entry::InvalidType;
}

// The entry's own kind: the last "Type" attribute, after the header's.
std::string LastTypeAttribute(const pugi::xml_node& node) {
  const char* value = "";
  // A lookup by name would return the first match, the header's. With Type="Directory::Entry"
  // followed by Type="folder", the loop ends on "folder"; the first one would make TypeFromText
  // return InvalidType.
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    if (std::strcmp(attribute.name(), "Type") == 0) value = attribute.value();
  }
  return value;
}

// The entry's own kind: the last "Type" member, after the header's; empty when there is none,
// -1 "Value type %s is not %s." when it is not a string.
std::string LastTypeMember(const JSON::Object& object) {
  // Searching from the back makes the first hit the last member added, which is the entry's own.
  for (auto member = object.values.rbegin(); member != object.values.rend(); ++member) {
    if (member->first == "Type") return member->second->To<std::string>();
  }
  return std::string();
}

void AddAttribute(pugi::xml_node& node, const char* name, const std::string& value) {
  // Appending adds an attribute even if one of that name exists, which lets the entry's "Type"
  // stand beside the header's.
  node.append_attribute(name).set_value(value.c_str());
}

const char* AttributeText(const pugi::xml_node& node, const char* name) {
  // pugixml returns an empty string, never null, for an attribute that is missing.
  return node.attribute(name).value();
}

template <typename T>
T NumberMember(const JSON::Object& object, const char* name) {
  return GetMember<JSON::Number>(object, name)->To<T>();
}

bool IsWindows(ui8 fileSystem) { return fileSystem == Directory::Entry::WindowsFileSystem; }

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(Directory::Entry)

Directory::Entry::Entry(const std::string& path) {
  const detail::FileInfo info = detail::GetPathInfo(path);
  Fill(Path(path).GetFullFileName(), info);
}

void Directory::Entry::Fill(const std::string& name_, const detail::FileInfo& info) {
  // Entries filled from the file system always take the Windows form, so mode and lastStatusDate
  // are not set here and the Write methods leave them out.
  fileSystem = WindowsFileSystem;
  type = TypeFromAttributes(info.attributes);
  name = name_;
  attributes = info.attributes;
  creationDate = info.creationDate;
  lastAccessedDate = info.lastAccessedDate;
  lastModifiedDate = info.lastModifiedDate;
  size = info.size;
}

// The order of the tests decides, as several bits can be set at once: 0x410 (reparse point and
// directory) is a link, not a folder, and 0x11 (directory and read-only) is a folder although the
// read-only bit is in the file mask. A plain archive file, 0x20, reaches the mask and is a file;
// 0x4 alone matches nothing and is invalid.
ui8 Directory::Entry::TypeFromAttributes(ui32 attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return LinkType;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FolderType;
  if ((attributes & FILE_ATTRIBUTES_MASK) != 0) return FileType;
  return InvalidType;
}

// Registers the type under the same name that Type reports, so the two must stay equal.
void Directory::Entry::StaticInit() { RegisterType<Entry>(ENTRY_TYPE); }

std::size_t Directory::Entry::Size() const {
  // Must match the binary Write field by field: one byte each for fileSystem and type, the name,
  // then 4 + 8 for either attributes and creationDate or mode and lastStatusDate, 8 + 8 for the
  // two common dates, and the size in SizeT's own length. Both forms therefore have 30 fixed
  // bytes, and no branch is needed.
  return 1 + 1 + Serializer::Size(name) + 4 + 8 + 8 + 8 + SizeT::Size(size);
}

const char* Directory::Entry::Type() const { return ENTRY_TYPE; }

ui16 Directory::Entry::Version() const { return VERSION; }

// The file system is read first because it decides which members are looked up next. The fields of
// the other form keep whatever value they had before.
void Directory::Entry::Read(const TextHeader&, const JSON::Object& object) {
  fileSystem = FileSystemFromText(GetMember<JSON::String>(object, "FileSystem")->value);
  type = TypeFromText(LastTypeMember(object));
  name = GetMember<JSON::String>(object, "Name")->value;
  if (IsWindows(fileSystem)) {
    attributes = NumberMember<ui32>(object, "Attributes");
    creationDate = NumberMember<i64>(object, "CreationDate");
  } else {
    mode = NumberMember<i32>(object, "Mode");
    lastStatusDate = NumberMember<i64>(object, "LastStatusDate");
  }
  lastAccessedDate = NumberMember<i64>(object, "LastAccessedDate");
  lastModifiedDate = NumberMember<i64>(object, "LastModifiedDate");
  size = NumberMember<ui64>(object, "Size");
}

void Directory::Entry::Read(const TextHeader&, const pugi::xml_node& node) {
  fileSystem = FileSystemFromText(AttributeText(node, "FileSystem"));
  type = TypeFromText(LastTypeAttribute(node));
  // The XML form carries the name URL-encoded, so it is decoded here; the JSON and binary forms
  // carry it as it is.
  name = URLDecode(AttributeText(node, "Name"));
  if (IsWindows(fileSystem)) {
    attributes = stringToui32(AttributeText(node, "Attributes"), nullptr, 10);
    creationDate = stringToi64(AttributeText(node, "CreationDate"), nullptr, 10);
  } else {
    mode = stringToi32(AttributeText(node, "Mode"), nullptr, 10);
    lastStatusDate = stringToi64(AttributeText(node, "LastStatusDate"), nullptr, 10);
  }
  lastAccessedDate = stringToi64(AttributeText(node, "LastAccessedDate"), nullptr, 10);
  lastModifiedDate = stringToi64(AttributeText(node, "LastModifiedDate"), nullptr, 10);
  size = stringToui64(AttributeText(node, "Size"), nullptr, 10);
}

// Binary fields have no names, so the order here has to be exactly that of the binary Write; one
// field moved or added on one side shifts everything after it.
void Directory::Entry::Read(const BinHeader&, Serializer& serializer) {
  serializer >> fileSystem >> type >> name;
  if (IsWindows(fileSystem)) {
    serializer >> attributes >> creationDate;
  } else {
    serializer >> mode >> lastStatusDate;
  }
  // The size is written as a SizeT, whose length depends on its value, so it cannot be extracted
  // straight into the plain size field.
  SizeT sizeValue;
  serializer >> lastAccessedDate >> lastModifiedDate >> sizeValue;
  size = sizeValue;
}

void Directory::Entry::Write(JSON::Object& object) const {
  object.Add("FileSystem", std::string(FileSystemText(fileSystem)));
  // Has to be added after the header's "Type", as reading takes the last member of that name.
  object.Add("Type", std::string(TypeText(type)));
  object.Add("Name", name);
  if (IsWindows(fileSystem)) {
    object.Add("Attributes", attributes);
    object.Add("CreationDate", creationDate);
  } else {
    object.Add("Mode", mode);
    object.Add("LastStatusDate", lastStatusDate);
  }
  object.Add("LastAccessedDate", lastAccessedDate);
  object.Add("LastModifiedDate", lastModifiedDate);
  object.Add("Size", SizeT(size));
}

void Directory::Entry::Write(pugi::xml_node& node) const {
  AddAttribute(node, "FileSystem", FileSystemText(fileSystem));
  // The same holds for the attribute: the header's "Type" must already be on the node, or reading
  // would take that one for the entry's kind.
  AddAttribute(node, "Type", TypeText(type));
  AddAttribute(node, "Name", URLEncode(name));
  if (IsWindows(fileSystem)) {
    AddAttribute(node, "Attributes", ui32Tostring(attributes));
    AddAttribute(node, "CreationDate", i64Tostring(creationDate));
  } else {
    AddAttribute(node, "Mode", i32Tostring(mode));
    AddAttribute(node, "LastStatusDate", i64Tostring(lastStatusDate));
  }
  AddAttribute(node, "LastAccessedDate", i64Tostring(lastAccessedDate));
  AddAttribute(node, "LastModifiedDate", i64Tostring(lastModifiedDate));
  AddAttribute(node, "Size", ui64Tostring(size));
}

void Directory::Entry::Write(Serializer& serializer) const {
  serializer << fileSystem << type << name;
  // The reader picks its branch from the fileSystem byte written just before, so both sides must
  // test it in the same way.
  if (IsWindows(fileSystem)) {
    serializer << attributes << creationDate;
  } else {
    serializer << mode << lastStatusDate;
  }
  serializer << lastAccessedDate << lastModifiedDate << SizeT(size);
}

}  // namespace util
}  // namespace ostrel
