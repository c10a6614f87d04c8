#pragma once
// Exception: the one exception type of the library. It carries an error code, a message and the
// source locations it passed: the throw site first, then every site that noted it on the way to
// where it was reported. Also the process-wide exception filters and the texts of error codes.
// An Exception is not shared between threads; the filter functions may be called from any thread.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/util/StringUtils.h"
#include "ostrel/util/Types.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

class Exception : public std::exception {
 public:
  // One site the exception passed.
  struct Location {
    std::string file;       // as __FILE__ gives it
    std::string function;   // qualified name, e.g. "ostrel::util::Exception::AddFilter"
    ui32 line = 0;
    std::string buildTime;  // __DATE__ " " __TIME__ of the site's source file

    Location() = default;
    Location(std::string file_, std::string function_, ui32 line_, std::string buildTime_)
        : file(std::move(file_)),
          function(std::move(function_)),
          line(line_),
          buildTime(std::move(buildTime_)) {}
  };

  // Decides whether an exception is reported. Owned by the filter list once added.
  struct Filter {
    using UniquePtr = std::unique_ptr<Filter>;
    virtual ~Filter() = default;
    // True lets the exception be reported, false vetoes it. Runs under the filter lock:
    // it must not call AddFilter or FilterException.
    virtual bool FilterException(const Exception& exception) = 0;
  };

  OSTREL_UTIL_ERROR_CODE errorCode = -1;
  std::string message;             // what () returns it
  std::vector<Location> location;  // the throw site first

  // The constructor of every throw site: the list holds exactly that site.
  Exception(std::string file, std::string function, ui32 line, std::string buildTime,
            OSTREL_UTIL_ERROR_CODE errorCode, std::string message);
  // Takes the list as given (readers of the serialized forms).
  Exception(OSTREL_UTIL_ERROR_CODE errorCode, std::string message,
            std::vector<Location> location);
  Exception(const Exception&) = default;
  Exception(Exception&&) noexcept = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) noexcept = default;
  ~Exception() override;

  // The message (never the traceback).
  const char* what() const noexcept override;

  void AppendLocation(std::string file, std::string function, ui32 line, std::string buildTime);

  // "thrown from F, function FN, line L (B)" then "\n  seen at F, function FN, line L (B)" per
  // further location; no final line end. Empty when the list is empty.
  std::string GetTraceback() const;
  // message + "\nTraceback:\n" + GetTraceback ().
  std::string Report() const;

  // Appends filter to the process-wide list, which then owns it. Throws 87 for a null filter.
  static void AddFilter(Filter::UniquePtr filter);
  // Asks the filters in the order they were added; false at the first veto (later filters are
  // not asked), true when none vetoed or the list is empty.
  static bool FilterException(const Exception& exception);
};

// The text of a system error code: "[0x%x:%d - %s]" with the code in hexadecimal, in signed
// decimal and the system's message text, or "[0x%x:%d - Unable to find message text]".
// As with the system's max-width formatting, the text's final line end becomes one blank:
// FormatErrorCode (87) is "[0x57:87 - The parameter is incorrect. ]". Never throws.
std::string FormatErrorCode(OSTREL_UTIL_ERROR_CODE errorCode);
// FormatErrorCode (errorCode) followed directly by FormatString (format, ...).
std::string FormatErrorCodeAndMessage(OSTREL_UTIL_ERROR_CODE errorCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The bare system message text of a code (also COM result codes), ending with the "\r\n" that
// the system's message table keeps; empty when the system has none.
std::string FormatSystemMessage(OSTREL_UTIL_ERROR_CODE errorCode);
// FormatSystemMessage (errorCode) followed directly by FormatString (format, ...).
std::string FormatSystemMessageAndMessage(OSTREL_UTIL_ERROR_CODE errorCode, const char* format,
                                          ...) __attribute__((format(printf, 2, 3)));

// The text of a run-time library (errno) number: "[0x%x:%d - %s]" with the library's text.
std::string FormatCRTErrorCode(int errorCode);
// FormatCRTErrorCode (errorCode) followed directly by FormatString (format, ...).
std::string FormatCRTErrorCodeAndMessage(int errorCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The qualified function name inside a __PRETTY_FUNCTION__ text: "static void
// ostrel::util::Exception::AddFilter(...)" gives "ostrel::util::Exception::AddFilter". The
// result views the given text.
constexpr std::string_view QualifiedFunctionName(std::string_view prettyFunction) {
  // Drop GCC's " [with T = ...]" template-argument note.
  if (!prettyFunction.empty() && prettyFunction.back() == ']') {
    const std::size_t with = prettyFunction.rfind(" [with ");
    if (with != std::string_view::npos) prettyFunction = prettyFunction.substr(0, with);
  }
  // The parameter list is the last "(...)" outside template brackets; qualifiers follow it.
  std::size_t end = prettyFunction.size();
  int parens = 0;
  int angles = 0;
  for (std::size_t i = prettyFunction.size(); i-- > 0;) {
    const char c = prettyFunction[i];
    if (c == '>') {
      ++angles;
    } else if (c == '<') {
      --angles;
    } else if (angles == 0 && c == ')') {
      ++parens;
    } else if (angles == 0 && c == '(' && --parens == 0) {
      end = i;
      break;
    }
  }
  // An operator's own symbols ("operator<", "operator bool") are part of the name.
  const auto isIdentifier = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  std::size_t nameEnd = end;
  const std::size_t op = prettyFunction.substr(0, end).rfind("operator");
  if (op != std::string_view::npos && (op == 0 || !isIdentifier(prettyFunction[op - 1])) &&
      (op + 8 == end || !isIdentifier(prettyFunction[op + 8]))) {
    nameEnd = op;
  }
  // The name starts after the last blank outside brackets (after the return type).
  std::size_t begin = 0;
  int depth = 0;
  for (std::size_t i = nameEnd; i-- > 0;) {
    const char c = prettyFunction[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if (c == '<' || c == '(') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return prettyFunction.substr(begin, end - begin);
}

}  // namespace util
}  // namespace ostrel

// The qualified name of the enclosing function, as a std::string.
#define OSTREL_UTIL_FUNCTION \
  std::string(::ostrel::util::QualifiedFunctionName(__PRETTY_FUNCTION__))
// The compile date and time of the current source file, e.g. "Jun 23 2021 20:15:57".
#define OSTREL_UTIL_BUILD_TIME __DATE__ " " __TIME__

// The system's last error (the Windows code of errno) as an error code.
#define OSTREL_UTIL_OS_ERROR_CODE static_cast<OSTREL_UTIL_ERROR_CODE>(::winsys::last_error())

// Throws an Exception whose first location is the current site.
#define OSTREL_UTIL_THROW(errorCode, message)                                             \
  throw ::ostrel::util::Exception(__FILE__, OSTREL_UTIL_FUNCTION,                         \
                                  static_cast<::ostrel::util::ui32>(__LINE__),            \
                                  OSTREL_UTIL_BUILD_TIME,                                 \
                                  static_cast<OSTREL_UTIL_ERROR_CODE>(errorCode), message)
// Code errorCode, message FormatErrorCode (errorCode).
#define OSTREL_UTIL_THROW_ERROR_CODE(errorCode)                                  \
  do {                                                                           \
    const OSTREL_UTIL_ERROR_CODE ostrelUtilErrorCode_ =                          \
        static_cast<OSTREL_UTIL_ERROR_CODE>(errorCode);                          \
    OSTREL_UTIL_THROW(ostrelUtilErrorCode_,                                      \
                      ::ostrel::util::FormatErrorCode(ostrelUtilErrorCode_));    \
  } while (false)
// Code errorCode, message FormatErrorCodeAndMessage (errorCode, format, ...).
#define OSTREL_UTIL_THROW_ERROR_CODE_AND_MESSAGE(errorCode, ...)                          \
  do {                                                                                    \
    const OSTREL_UTIL_ERROR_CODE ostrelUtilErrorCode_ =                                   \
        static_cast<OSTREL_UTIL_ERROR_CODE>(errorCode);                                   \
    OSTREL_UTIL_THROW(ostrelUtilErrorCode_, ::ostrel::util::FormatErrorCodeAndMessage(    \
                                                ostrelUtilErrorCode_, __VA_ARGS__));      \
  } while (false)
// Code -1, message FormatString (format, ...): a failure without a system code.
#define OSTREL_UTIL_THROW_MESSAGE(...) \
  OSTREL_UTIL_THROW(-1, ::ostrel::util::FormatString(__VA_ARGS__))

// Appends the current site to an exception being passed on or reported.
#define OSTREL_UTIL_EXCEPTION_NOTE_LOCATION(exception)                                     \
  (exception).AppendLocation(__FILE__, OSTREL_UTIL_FUNCTION,                               \
                             static_cast<::ostrel::util::ui32>(__LINE__), OSTREL_UTIL_BUILD_TIME)
