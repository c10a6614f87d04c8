#include "ostrel/util/Logger.h"

namespace ostrel {
namespace util {

void Logger::Flush(const TimeSpec&) {}

}  // namespace util
}  // namespace ostrel
