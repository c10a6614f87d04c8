#pragma once
// SystemInfo: the facts about the machine and the running process that logs, crash reports and
// machine identification need, gathered once by the constructor (which throws at the first
// failing query) and read-only afterwards. Instance () is the process-wide one, made on first
// use and never destroyed; any thread may read it. The start directory and time of the process
// are captured before main and never change.

#include <ostream>
#include <string>

#include "ostrel/util/Serializer.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class TimeSpec;

class SystemInfo : public Singleton<SystemInfo, SpinLock> {
 public:
  // Operating-system codes of osType.
  enum : ui8 {
    OSWindows = 1,
    OSLinux = 2,
    OSX = 3,
  };

  SystemInfo();

  Endianness GetEndianness() const { return endianness; }
  // Processors online.
  ui64 GetCpuCount() const { return cpuCount; }
  ui64 GetPageSize() const { return pageSize; }
  // Total physical memory in bytes.
  ui64 GetMemorySize() const { return memorySize; }
  ui32 GetSessionId() const { return sessionId; }
  // The executable's path.
  const std::string& GetProcessPath() const { return processPath; }
  ui32 GetProcessId() const { return processId; }
  const std::string& GetHostName() const { return hostName; }
  // 64 lower-case hex digits: SHA-256 of the machine's short name (upper case, at most 15
  // UTF-16 units, as UTF-16LE) and a 32-bit serial (little-endian) from the first eight hex
  // digits of the machine id. The same for every process and user of the machine.
  const std::string& GetHostId() const { return hostId; }
  // The effective user's name.
  const std::string& GetUserName() const { return userName; }
  ui8 GetOSType() const { return osType; }

  // Thirteen labelled lines ("Endianness: " ... "OS: "), the stream flushed after each.
  void Dump(std::ostream& stream) const;

  // The host id of a name and serial, as GetHostId describes. 87 for an empty name or one of
  // more than 15 UTF-16 units; 1113 for a name that is not UTF-8.
  static std::string MakeHostId(const std::string& name, ui32 serial);

 private:
  Endianness endianness;
  ui64 cpuCount;
  ui64 pageSize;
  ui64 memorySize;
  ui32 sessionId;
  std::string processPath;
  ui32 processId;
  std::string hostName;
  std::string hostId;
  std::string userName;
  ui8 osType;
};

// The current directory when the process started, as Path::GetCurrDirectory gives it; empty
// when it could not be read then.
const std::string& processStartDirectory();
// The wall-clock time when the process started, to the millisecond.
const TimeSpec& processStartTime();

}  // namespace util
}  // namespace ostrel
