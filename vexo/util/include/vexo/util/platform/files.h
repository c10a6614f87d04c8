#pragma once
// Files on this machine for the service's modules: a C stream with the Windows sharing rules,
// whole-file reads and writes, folder chains, permission bits, file listing, tree copy, free space
// and writability, deletion at the next restart. Narrow path text is UTF-8. Failures are
// reported by the result after a log entry ("util"); only list_files, copy_directory and
// get_volume_space throw (boost::filesystem::filesystem_error). Stateless: any thread.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vexo::util::platform {

// Opens a C stream; mode in C form ("rb", "wb", "ab", "r+b"...). A stream opened only for
// reading lets other openers read; one that may write is exclusive while it is open, so an open
// that would conflict fails with EACCES (a file open for writing is never truncated by an open
// that fails). A file it creates gets mode 0644 whatever the umask; an existing one keeps its
// mode. Logs Info "Could not open file ..." and returns null on failure, with errno set. The
// caller closes the stream.
FILE* fopen(const boost::filesystem::path& path, const std::string& mode);

// The file's bytes; empty on failure (logged) and for an empty file.
std::string bin_read(const boost::filesystem::path& path);

// Creates the missing folders of the parent, then writes the whole text (creating or truncating
// the file). True when every byte was written and the file closed without error.
bool bin_write(const boost::filesystem::path& path, const std::string& data);

// Copies the rest of the source stream into the file (creating or truncating it; the folder must
// exist). True when every byte read was written and the file closed without error; a source that
// fails other than by reaching its end also gives false.
bool bin_write(const boost::filesystem::path& path, std::istream& source);

// Replaces the file whole: creates the missing folders of the parent, writes the source under a
// temporary name in the same folder (mode 0600), syncs it and renames it over the path, so a
// reader or a crash sees the old or the new content, never a part. With no_replace an existing
// file is kept and the call fails (errno EEXIST). False on any failure (logged, temporary file
// removed, old content untouched).
bool replace_file(const boost::filesystem::path& path, std::istream& source, bool no_replace = false);
bool replace_file(const boost::filesystem::path& path, const std::string& data);

// The temporary copies that replace_file left in the folder when its process ended before the
// rename: regular files (never links) named "." + a file name that `of` accepts + ".tmp-" + six
// letters or digits. Nothing for a folder that cannot be listed.
std::vector<boost::filesystem::path> replace_file_leftovers(const boost::filesystem::path& folder,
                                                            const std::function<bool(const std::string&)>& of);

// Moves a file that could not be read as what it should be out of the way, to the first free
// name "<path>.broken-<n>" (n from 1 to 999), so that a fresh file written in its place cannot
// overwrite what it still holds. The new path, or empty with error set when it did not move.
boost::filesystem::path keep_aside(const boost::filesystem::path& path, boost::system::error_code& error);

// Permission bits of the C runtime: read only, or read and write.
constexpr int permission_read = 0x100;
constexpr int permission_write = 0x80;

// With permission_write the owner may write the file again; without it nobody may (the
// read-only attribute). 0, or the errno of the failure.
int chmod(const boost::filesystem::path& path, int mode);

// Every entry under the path (files and folders at every depth, links not followed) whose
// extension equals the given one exactly (".json"; empty: every entry); a file or link given
// directly is listed alone when it matches. Nothing for a path that does not exist.
std::vector<boost::filesystem::path> list_files(const boost::filesystem::path& path,
                                                const std::string& extension);

// Copies the tree at source to target (folders are created, an existing file is not
// overwritten); every copy gets the permission bits of its source. Failures land in error (the
// last one), while a source that cannot be examined throws.
void copy_directory(const boost::filesystem::path& source, const boost::filesystem::path& target,
                    boost::system::error_code& error);

// Creates every missing folder of the chain: the folder with exactly `mode`, the parents on the
// way 0755 (winsys::make_folders), whatever the umask. False when the path is empty or already a
// folder, or a creation failed.
bool make_directories(const boost::filesystem::path& path, mode_t mode = 0755);

struct volume_space {
  std::uint64_t available = 0;  // bytes the caller may still write
  std::uint64_t size = 0;       // bytes of the whole volume
};

// The space of the path's volume (the machine root may describe a smaller one,
// winsys/disk_space.h).
volume_space get_volume_space(const boost::filesystem::path& path);

// True when the path exists and its owner may write it.
bool is_writable(const boost::filesystem::path& path);

// Asks for the file to be deleted at the next restart.
bool delete_file_on_reboot(const boost::filesystem::path& path);

}  // namespace vexo::util::platform
