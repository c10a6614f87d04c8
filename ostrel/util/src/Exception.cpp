/*
 * Builds exceptions from an error code, a message and the list of places the exception passed. The
 * first location is where it was thrown and AppendLocation adds later ones; GetTraceback and
 * Report turn them into text. A process-wide filter list, guarded by its mutex, decides through
 * FilterException whether an exception passes. The free functions turn system and C runtime error
 * numbers into text, some of them with the caller's own message behind.
 */
#include "ostrel/util/Exception.h"

#include <cstring>

#include "ostrel/util/LockGuard.h"
#include "ostrel/util/Mutex.h"

namespace ostrel {
namespace util {
namespace {

// Owns the filters; entries are added but never removed.
struct FilterList {
  Mutex mutex;
  std::vector<Exception::Filter::UniquePtr> filters;
};

// Process-wide and never destroyed, so that exceptions thrown during exit can still be filtered.
FilterList& GetFilterList() {
  static FilterList* const list = new FilterList;
  return *list;
}

void AppendLocationText(std::string& text, const Exception::Location& location) {
  text += location.file;
  text += ", function ";
  text += location.function;
  text += ", line ";
  text += std::to_string(location.line);
  text += " (";
  text += location.buildTime;
  text += ")";
}

// Shows the code in hexadecimal and decimal: 16 with no text gives "[0x10:16 - Unable to find
// message text]".
std::string FormatCodeAndText(OSTREL_UTIL_ERROR_CODE errorCode, const std::string& text) {
  if (text.empty()) {
    return FormatString("[0x%x:%d - Unable to find message text]",
                        static_cast<unsigned>(errorCode), errorCode);
  }
  return FormatString("[0x%x:%d - %s]", static_cast<unsigned>(errorCode), errorCode,
                      text.c_str());
}

// The system's message text as the message table holds it: the entries end with "\r\n", which
// winsys leaves off.
std::string SystemMessageText(OSTREL_UTIL_ERROR_CODE errorCode) {
  return winsys::system_message(static_cast<ui32>(errorCode));
}

}  // namespace

Exception::Exception(std::string file, std::string function, ui32 line, std::string buildTime,
                     OSTREL_UTIL_ERROR_CODE errorCode_, std::string message_)
    : errorCode(errorCode_), message(std::move(message_)) {
  location.emplace_back(std::move(file), std::move(function), line, std::move(buildTime));
}

// Takes the locations as they are, even none; the first should be the throwing place, as
// GetTraceback labels it so.
Exception::Exception(OSTREL_UTIL_ERROR_CODE errorCode_, std::string message_,
                     std::vector<Location> location_)
    : errorCode(errorCode_), message(std::move(message_)), location(std::move(location_)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message.c_str(); }

void Exception::AppendLocation(std::string file, std::string function, ui32 line,
                               std::string buildTime) {
  location.emplace_back(std::move(file), std::move(function), line, std::move(buildTime));
}

std::string Exception::GetTraceback() const {
  std::string traceback;
  // The line break goes before each later entry, so none is added after the last.
  for (std::size_t i = 0; i < location.size(); ++i) {
    traceback += i == 0 ? "thrown from " : "\n  seen at ";
    AppendLocationText(traceback, location[i]);
  }
  return traceback;
}

std::string Exception::Report() const { return message + "\nTraceback:\n" + GetTraceback(); }

void Exception::AddFilter(Filter::UniquePtr filter) {
  // FilterException calls the filters without a null test, so no null may enter the list.
  if (filter == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  FilterList& list = GetFilterList();
  LockGuard<Mutex> guard(list.mutex);
  list.filters.push_back(std::move(filter));
}

// True only if every filter agrees: the first false ends the pass, and an empty list lets any
// exception through. The lock stays held while filters run, so an AddFilter on another thread
// waits.
bool Exception::FilterException(const Exception& exception) {
  FilterList& list = GetFilterList();
  LockGuard<Mutex> guard(list.mutex);
  for (const auto& filter : list.filters) {
    if (!filter->FilterException(exception)) return false;
  }
  return true;
}

// Empty text stays empty here, so that FormatCodeAndText still falls back to its no-message form.
std::string FormatErrorCode(OSTREL_UTIL_ERROR_CODE errorCode) {
  std::string text = SystemMessageText(errorCode);
  // Max-width formatting turns the entry's final line end into one blank.
  if (!text.empty()) text += ' ';
  return FormatCodeAndText(errorCode, text);
}

// The formatted message follows the closing bracket directly, so format brings its own separator,
// as in " (%s)".
std::string FormatErrorCodeAndMessage(OSTREL_UTIL_ERROR_CODE errorCode, const char* format, ...) {
  std::string result = FormatErrorCode(errorCode);
  va_list argptr;
  va_start(argptr, format);
  result += FormatStringHelper(format, argptr);
  va_end(argptr);
  return result;
}

std::string FormatSystemMessage(OSTREL_UTIL_ERROR_CODE errorCode) {
  std::string text = SystemMessageText(errorCode);
  if (!text.empty()) text += "\r\n";
  return text;
}

// When there is a system text, its line end puts the caller's message on the next line; otherwise
// only that message is returned.
std::string FormatSystemMessageAndMessage(OSTREL_UTIL_ERROR_CODE errorCode, const char* format,
                                          ...) {
  std::string result = FormatSystemMessage(errorCode);
  va_list argptr;
  va_start(argptr, format);
  result += FormatStringHelper(format, argptr);
  va_end(argptr);
  return result;
}

std::string FormatCRTErrorCode(int errorCode) {
  char buffer[200] = {};
  // GNU strerror_r returns the text, in buffer or in static storage; unknown numbers get
  // "Unknown error N", so it never fails.
  const char* text = strerror_r(errorCode, buffer, sizeof buffer);
  return FormatCodeAndText(errorCode, text != nullptr ? text : "");
}

std::string FormatCRTErrorCodeAndMessage(int errorCode, const char* format, ...) {
  std::string result = FormatCRTErrorCode(errorCode);
  va_list argptr;
  va_start(argptr, format);
  result += FormatStringHelper(format, argptr);
  va_end(argptr);
  return result;
}

}  // namespace util
}  // namespace ostrel
