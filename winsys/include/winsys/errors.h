#pragma once
// Windows system error codes and their message texts.
//
// The system reports failures with Windows error codes (87 invalid parameter, 2 file not
// found, 259 still active...), whose texts differ from what strerror gives for the same
// numbers on Linux. This module holds the Windows texts for the codes the system uses and
// maps errno values of failed Linux calls to the matching Windows code. All functions are
// thread-safe and never throw.

#include <cstdint>
#include <string>

namespace winsys {

// The codes the system names. Values are the Windows ones.
enum error_code : std::uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_DISK_FULL = 112,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_ENVVAR_NOT_FOUND = 203,
  ERROR_FILENAME_EXCED_RANGE = 206,
  WAIT_TIMEOUT = 258,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,  // also STILL_ACTIVE, the exit code of a running process
  ERROR_DIRECTORY = 267,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_BADDB = 1009,
  ERROR_KEY_DELETED = 1018,
  ERROR_DEPENDENT_SERVICES_RUNNING = 1051,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  ERROR_PROCESS_ABORTED = 1067,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_SERVICE_NOT_IN_EXE = 1083,
  ERROR_IO_DEVICE = 1117,
  ERROR_NO_UNICODE_TRANSLATION = 1113,
  ERROR_NOT_FOUND = 1168,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
  ERROR_CANCELLED = 1223,
  ERROR_NOT_ALL_ASSIGNED = 1300,
  ERROR_NO_SUCH_PRIVILEGE = 1313,
  ERROR_PRIVILEGE_NOT_HELD = 1314,
  ERROR_INTERNAL_ERROR = 1359,
  ERROR_NO_SYSTEM_RESOURCES = 1450,
  ERROR_TIMEOUT = 1460,
};

constexpr std::uint32_t STILL_ACTIVE = 259;

// Codes with this bit set are the project's own: the low bits hold an errno value that has
// no Windows counterpart (Windows reserves bit 29 for application-defined codes).
constexpr std::uint32_t errno_code_flag = 0x20000000u;

// The Windows message text of `code` as the system message table holds it, without the
// trailing line end; empty when the code has none.
std::string system_message(std::uint32_t code);

// The Windows code for an errno value of a failed Linux call.
std::uint32_t error_from_errno(int err);

// The Windows code for the calling thread's current errno.
std::uint32_t last_error();

}  // namespace winsys
