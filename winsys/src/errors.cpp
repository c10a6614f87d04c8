/*
 * Translates between errno values, Windows error codes and message texts. error_from_errno maps an
 * errno to the nearest Windows code, and one without a counterpart is carried inside the code
 * itself, marked by errno_code_flag. system_message undoes that marking and asks the C library for
 * the text, and looks up other codes in a fixed table. last_error applies the mapping to the
 * calling thread's current errno.
 */
#include "winsys/errors.h"

#include <cerrno>
#include <cstring>

#include "winsys/com.h"

namespace winsys {
namespace {

struct message_entry {
  // Unsigned, so the COM results, which are signed, are cast in the table and compare by their
  // bits.
  std::uint32_t code;
  const char* text;
};

// Searched in order; the COM results sit at the end.
constexpr message_entry messages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_DEPENDENT_SERVICES_RUNNING,
     "A stop control has been sent to a service that other running services are dependent on."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_NOT_IN_EXE, "The executable program that this service is configured to run in does not implement the service."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    // COM results.
    {static_cast<std::uint32_t>(E_FAIL), "Unspecified error"},
    {static_cast<std::uint32_t>(E_OUTOFMEMORY),
     "Not enough memory resources are available to complete this operation."},
    {static_cast<std::uint32_t>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
};

}  // namespace

// Unmapped errno values survive the round trip: on Linux ECONNREFUSED, 111, becomes
// errno_code_flag | 111 in error_from_errno, and here yields the C library's "Connection refused".
std::string system_message(std::uint32_t code) {
  // Only codes whose three top bits are exactly the flag carry an errno value: -1 and
  // HRESULT-style codes also have bit 29 set.
  if ((code & 0xE0000000u) == errno_code_flag) {
    // The text may lie in this local buffer, so it has to be copied into the returned string
    // before the function ends.
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    return strerror_r(static_cast<int>(code & ~errno_code_flag), buffer, sizeof buffer);
  }
  // The first match wins, so a second entry for the same code would never be reached.
  for (const auto& entry : messages) {
    if (entry.code == code) return entry.text;
  }
  // An empty string means the code is unknown, as no table entry has an empty text.
  return {};
}

// Several errno values can share one code, so the original errno cannot be recovered from a mapped
// result; code that must tell them apart has to look at errno itself.
std::uint32_t error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // Also the result when a folder in the middle of the path is missing, because POSIX reports
    // ENOENT for that too. ERROR_PATH_NOT_FOUND comes only from ENOTDIR, where a path component is
    // not a folder.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // Windows likewise denies access when a folder is opened as if it were a file.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY:
    // Linux gives ETXTBSY when a running executable is opened for writing, the closest match to a
    // file in use.
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it is covered here, and a case of its
    // own would not compile.
    case EOPNOTSUPP:
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    // Files and folders alike give this code, never ERROR_FILE_EXISTS; a caller that must return
    // the latter has to choose it itself.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    // A used-up quota reads as a full disk, even if the volume still has free blocks.
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    // A different code from WAIT_TIMEOUT, which waits report and this mapping never yields.
    case ETIMEDOUT: return ERROR_TIMEOUT;
    // An aborted operation, not ERROR_CANCELLED, whose text speaks of the user cancelling.
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    // The library's own signal for malformed content: get_disk_free_space sets EBADMSG when
    // disk_space.json has the wrong form.
    case EBADMSG: return ERROR_INVALID_DATA;
    case EIO: return ERROR_IO_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    // The errno sits in the low bits beside the flag, so system_message can take it out again.
    default: return errno_code_flag | static_cast<std::uint32_t>(err);
  }
}

// Call it straight after the failing call, before anything else can change errno. With errno 0 it
// returns ERROR_SUCCESS, which is what follows a global_unlock that released the last lock.
std::uint32_t last_error() { return error_from_errno(errno); }

}  // namespace winsys
