#pragma once
// LogHeader: the vocabulary of the log (levels, decoration flags and their names) and the header
// that LoggerMgr writes in front of every entry. LoggerMgr derives from it, so these read as
// LoggerMgr::Error, LoggerMgr::All, LoggerMgr::FormatHeader. Stateless: any thread may call, also
// while the process's static objects are destroyed (what it keeps is never destroyed).

#include <string>
#include <vector>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class TimeSpec;

class LogHeader {
 public:
  // Levels; a higher number is more verbose. Invalid is only a parse result.
  enum : ui32 {
    Invalid = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Debug = 4,
    Development = 5,
  };

  // Decoration flags: each adds a piece to the header, in the order FormatHeader fixes.
  enum : ui32 {
    NoDecorations = 0,
    EntrySeparator = 0x0001,  // with Multiline only: 80 '*' and a line end first
    Subsystem = 0x0002,
    Level = 0x0004,
    Date = 0x0008,
    Time = 0x0010,
    HostName = 0x0020,
    ProcessId = 0x0040,
    ProcessPath = 0x0080,
    ProcessStartTime = 0x0100,
    ProcessUpTime = 0x0200,
    ThreadId = 0x0400,
    Location = 0x0800,
    Multiline = 0x1000,
    All = 0x1FFD,           // every flag but Subsystem
    SubsystemAll = 0x1FFF,  // every flag
  };

  // The header of an entry logged now from the given call site. Exception 87 for decorations
  // above SubsystemAll, a level outside Error..Development or a null text.
  static std::string FormatHeader(ui32 decorations, const char* subsystem, ui32 level,
                                  const char* file, const char* function, i32 line,
                                  const char* buildTime);
  // The same with the current time given (the date, time and up-time pieces use it).
  static std::string FormatHeaderAt(const TimeSpec& now, ui32 decorations, const char* subsystem,
                                    ui32 level, const char* file, const char* function, i32 line,
                                    const char* buildTime);

  // "Error" ... "Development"; "Invalid" for any other value.
  static std::string levelTostring(ui32 level);
  // 1..5 for the exact names, 0 (Invalid) for anything else.
  static ui32 stringTolevel(const std::string& text);
  // "NoDecorations", "All", "SubsystemAll", else the name of the lowest flag set ("" for none).
  static std::string decorationsTostring(ui32 decorations);
  // A combination name alone, or flag names joined by '|' (blanks around them allowed);
  // unknown names count as 0.
  static ui32 stringTodecorations(const std::string& text);
  // Append every level, and every decoration flag followed by All and SubsystemAll.
  static void GetLevels(std::vector<ui32>& levels);
  static void GetDecorations(std::vector<ui32>& decorations);
};

}  // namespace util
}  // namespace ostrel
