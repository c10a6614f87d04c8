#pragma once
// Logger: a sink that LoggerMgr hands finished entries to. Shared by reference count; a manager
// calls one sink's Log from one thread at a time (under its mutex, or on its single worker), so
// sinks take no lock of their own. Log never lets an exception out.

#include <string>

#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class TimeSpec;

class Logger : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<Logger>;

  // level: the most verbose level the sink writes.
  explicit Logger(ui32 level_) : level(level_) {}

  // Writes header then message. Entries above level, or with both texts empty, are ignored.
  virtual void Log(const std::string& subsystem, ui32 level, const std::string& header,
                   const std::string& message) = 0;
  // Pushes written entries out; does nothing here.
  virtual void Flush(const TimeSpec& timeSpec);

  ui32 GetLevel() const { return level; }

 protected:
  // True when an entry of this level with these texts is to be written.
  bool Accepts(ui32 entryLevel, const std::string& header, const std::string& message) const {
    return entryLevel <= level && !(header.empty() && message.empty());
  }

  const ui32 level;
};

}  // namespace util
}  // namespace ostrel
