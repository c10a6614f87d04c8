/*
 * Gathers facts about the machine and the running process once, when a SystemInfo is built, and
 * prints them on request. Each helper asks the system for one value and throws an error code if
 * that fails, so a failed query makes construction fail rather than leave a field unset. The host
 * id is derived from two of those values, the shortened host name and the volume serial. Start
 * time and start directory are not fields: they sit in function-local statics that a static object
 * fills before main, and Dump reads them from there.
 */
#include "ostrel/util/SystemInfo.h"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "UTF8.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"
#include "ostrel/util/SHA2.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/WindowsUtils.h"
#include "winsys/errors.h"
#include "winsys/volume.h"

namespace ostrel {
namespace util {

namespace {

// The machine's short name has at most this many UTF-16 units, as a NetBIOS name.
constexpr std::size_t MaxHostIdNameLength = 15;

// Text from the system, checked as UTF-8 on the way in (1113 when it is not).
std::string CheckedUTF8(const char* text, std::size_t length) {
  RequireUTF8(text, length);
  return std::string(text, length);
}

ui64 GetSysconf(int name) {
  // sysconf also returns -1 for a value it has no limit for, and then leaves errno alone. Clearing
  // errno first lets the test below tell a real error from that case, which is reported as not
  // supported.
  errno = 0;
  const long value = sysconf(name);
  if (value <= 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(errno != 0 ? winsys::last_error()
                                            : winsys::ERROR_NOT_SUPPORTED);
  }
  return static_cast<ui64>(value);
}

ui64 GetMemorySizeImpl() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::last_error());
  // totalram counts blocks of mem_unit bytes. The cast comes before the product so that it is
  // computed in 64 bits.
  return static_cast<ui64>(info.totalram) * info.mem_unit;
}

ui32 GetSessionIdImpl() {
  const pid_t session = getsid(0);
  if (session < 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::last_error());
  return static_cast<ui32>(session);
}

std::string GetProcessPathImpl() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::last_error());
    // readlink adds no terminator and cuts a long path without an error, so a completely filled
    // buffer may hold only part of it. A path of exactly 256 bytes is therefore read again with
    // 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return CheckedUTF8(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetHostNameImpl() {
  char buffer[256] = {};
  // The last byte is held back and stays zero, because a name that was cut to fit may come without
  // a terminator.
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::last_error());
  }
  return CheckedUTF8(buffer, std::char_traits<char>::length(buffer));
}

// The system volume's serial number.
ui32 GetMachineSerialImpl() {
  ui32 serial = 0;
  if (!winsys::volume_serial_number(serial)) {
    OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
  }
  return serial;
}

// The machine's short name: the host name up to its first dot, in upper case (ASCII letters),
// cut to 15 UTF-16 units without splitting a surrogate pair.
std::string GetComputerNameImpl(const std::string& hostName) {
  std::string name = StringToUpper(hostName.substr(0, hostName.find('.')).c_str());
  const std::u16string wide =
      MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  std::size_t length = std::min(wide.size(), MaxHostIdNameLength);
  // A cut right after a high surrogate would leave half a character, which the strict conversion
  // below refuses. With 16 units and a pair at indexes 14 and 15, length drops from 15 to 14.
  if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 &&
      wide[length - 1] < 0xDC00) {
    --length;
  }
  return UTF16ToUTF8(wide.data(), length, WC_ERR_INVALID_CHARS);
}

std::string GetUserNameImpl() {
  // The system may answer -1 for no suggested size. Either way the size is only a first try,
  // doubled on ERANGE.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::error_from_errno(error));
    // No error but a null result means that the effective user id has no entry in the user
    // database.
    if (result == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_FOUND);
    // pw_name points into buffer, so the name has to be copied out before the buffer goes away.
    return CheckedUTF8(entry.pw_name, std::char_traits<char>::length(entry.pw_name));
  }
}

std::string CaptureStartDirectory() {
  try {
    return Path::GetCurrDirectory();
  } catch (...) {
    // Started in a folder that is gone: nothing to show, and no reason to stop the process.
    return std::string();
  }
}

// Takes both start-up values before main.
struct StartUpCapture {
  // The first call to each function fixes its value, so calling them here keeps a later change of
  // directory from showing up as the start directory.
  StartUpCapture() {
    processStartTime();
    processStartDirectory();
  }
} startUpCapture;

}  // namespace

// Fields are initialised in the order the class declares them, so hostName has to be declared
// before hostId, which reads it.
SystemInfo::SystemInfo()
    : endianness(LittleEndian),
      cpuCount(GetSysconf(_SC_NPROCESSORS_ONLN)),
      pageSize(GetSysconf(_SC_PAGESIZE)),
      memorySize(GetMemorySizeImpl()),
      sessionId(GetSessionIdImpl()),
      processPath(GetProcessPathImpl()),
      processId(static_cast<ui32>(getpid())),
      hostName(GetHostNameImpl()),
      hostId(MakeHostId(GetComputerNameImpl(hostName), GetMachineSerialImpl())),
      userName(GetUserNameImpl()),
      osType(OSLinux) {}

std::string SystemInfo::MakeHostId(const std::string& name, ui32 serial) {
  const std::u16string wide =
      MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  // The limit counts UTF-16 units, not bytes, and is the one GetComputerNameImpl cuts to.
  if (wide.empty() || wide.size() > MaxHostIdNameLength) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  std::vector<ui8> bytes;
  bytes.reserve(wide.size() * 2 + 4);
  for (const char16_t unit : wide) {
    bytes.push_back(static_cast<ui8>(unit & 0xFF));
    bytes.push_back(static_cast<ui8>(unit >> 8));
  }
  // The serial follows the name, low byte first like the units. Name "AB" with serial 0x12345678
  // gives the bytes 41 00 42 00 78 56 34 12. Changing this layout changes the id of every host.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<ui8>(serial >> shift));
  SHA2 sha;
  Hash::Digest digest;
  sha.FromBuffer(bytes.data(), bytes.size(), 32, digest);
  return HexEncodeBuffer(digest.data(), digest.size());
}

void SystemInfo::Dump(std::ostream& stream) const {
  const char* endiannessName = endianness == LittleEndian ? "LittleEndian"
                               : endianness == BigEndian  ? "BigEndian"
                                                          : "UnknownEndian";
  const char* osName = osType == OSWindows ? "Windows"
                       : osType == OSLinux ? "Linux"
                       : osType == OSX     ? "OS X"
                                           : "Unknown";
  stream << "Endianness: " << endiannessName << std::endl;
  stream << "CPU count: " << cpuCount << std::endl;
  stream << "Page size: " << pageSize << std::endl;
  stream << "Memory size: " << memorySize << std::endl;
  stream << "Session id: " << sessionId << std::endl;
  stream << "Process path: " << processPath << std::endl;
  stream << "Process id: " << processId << std::endl;
  stream << "Process start directory: " << processStartDirectory() << std::endl;
  // The time reads as empty text if it cannot be converted to local time.
  stream << "Process start time: " << FormatTimeSpec(processStartTime(), "%c") << std::endl;
  stream << "Host name: " << hostName << std::endl;
  stream << "Host Id: " << hostId << std::endl;
  stream << "User name: " << userName << std::endl;
  stream << "OS: " << osName << std::endl;
}

const std::string& processStartDirectory() {
  // Never destroyed: reports made while static objects are destroyed may still ask for it.
  static const std::string& directory = *new std::string(CaptureStartDirectory());
  return directory;
}

const TimeSpec& processStartTime() {
  static const TimeSpec time = GetCurrentTime();
  return time;
}

}  // namespace util
}  // namespace ostrel
