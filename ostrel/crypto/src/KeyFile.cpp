#include "KeyFile.h"

#include <openssl/bio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "FolderLock.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/File.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/Path.h"
#include "winsys/machine_root.h"
#include "winsys/security_attributes.h"

namespace ostrel {
namespace crypto {
namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& path) {
  OSTREL_UTIL_THROW(error, util::FormatCRTErrorCodeAndMessage(error, " (%s)", path.c_str()));
}

int RefusePassword(char*, int, int, void*) { return -1; }

// Writes the file, private from its first byte, and closes it.
void WritePrivateFile(const std::string& path, const std::function<int(BIO*)>& write) {
  util::File file(util::LittleEndian, path, util::GENERIC_WRITE, 0, util::CREATE_NEW, 0);
  if (fchmod(file.GetHandle(), 0600) != 0) ThrowErrno(errno, path);
  BIOPtr bio(BIO_new_fd(file.GetHandle(), BIO_NOCLOSE));
  if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(write(bio.get()));
  OSTREL_CRYPTO_CHECK_OPENSSL(BIO_flush(bio.get()));
  file.Flush();
  file.Close();
}

const char* const FolderMark = ".~";

// A save's folder untouched this long is taken for one whose save was killed, if no save holds
// its lock: a save that just made its folder may not have locked it yet.
constexpr time_t LEFTOVER_AGE_SECONDS = 60;

// True when the locked folder at systemPath is what a killed save of this process's user left:
// still the folder at that path, this user's, owner-only as a save makes it, and untouched for a
// while. Anything else is another user's, or not a save's, or a save's still at work.
bool IsOwnLeftover(const FolderLock& lock, const std::string& systemPath) {
  struct stat held, named;
  if (fstat(lock.GetDescriptor(), &held) != 0 || lstat(systemPath.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISDIR(held.st_mode) &&
         held.st_uid == geteuid() && (held.st_mode & 07777) == 0700 &&
         held.st_mtime + LEFTOVER_AGE_SECONDS <= time(nullptr);
}

// The folders that saves of the file left when they were killed before the rename, each with
// the secret inside: "<name>.~" and a random GUID's 32 hex digits, beside the file. Removed
// before the next save of the file when IsOwnLeftover; one that cannot be removed waits for the
// save after.
void RemoveLeftovers(const std::string& path) {
  const util::Path file(path);
  const std::string folder = file.GetDirectory(true);
  const std::string prefix = file.GetFullFileName() + FolderMark;
  const std::size_t length = prefix.size() + 2 * util::GUID::SIZE;
  try {
    util::Directory listing(folder.empty() ? "." : folder);
    util::Directory::Entry entry;
    for (bool more = listing.GetFirstEntry(entry); more; more = listing.GetNextEntry(entry)) {
      const std::string& name = entry.name;
      if (entry.type != util::Directory::Entry::FolderType || name.size() != length ||
          name.compare(0, prefix.size(), prefix) != 0 ||
          name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) {
        continue;
      }
      const std::string leftover = folder + name;
      const std::string systemPath = winsys::native_path(leftover);
      const FolderLock lock(systemPath, false);
      if (!lock.Held() || !IsOwnLeftover(lock, systemPath)) continue;
      try {
        util::Directory::Delete(leftover, true);
      } catch (const util::Exception&) {
      }
    }
  } catch (const util::Exception&) {
    // A folder that cannot be listed: the save itself reports what is wrong with it.
  }
}

}  // namespace

util::SecureBuffer ReadKeyFile(const std::string& path, util::Endianness endianness) {
  util::ReadOnlyFile file(endianness, path);
  const std::size_t size = static_cast<std::size_t>(file.GetSize());
  util::SecureBuffer bytes(endianness, size);
  const std::size_t read = size != 0 ? file.Read(bytes.data, size) : 0;
  if (read != size) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to read %zu from %s. (%zu).", size, path.c_str(), read);
  }
  bytes.AdvanceWriteOffset(read);
  return bytes;
}

BIOPtr ReadOnlyBIO(const util::Buffer& bytes) {
  const std::size_t length = bytes.GetUnreadCount();
  OSTREL_CRYPTO_CHECK_ARGUMENT(length <= INT_MAX);
  BIOPtr bio(BIO_new_mem_buf(bytes.data + bytes.readOffset, static_cast<int>(length)));
  if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return bio;
}

void SaveKeyFile(const std::string& path, const std::function<int(BIO*)>& write) {
  RemoveLeftovers(path);
  const std::string folder = path + FolderMark + util::GUID::FromRandom().ToString();
  const winsys::security_attributes ownerOnly;
  util::Directory::Create(folder, false, &ownerOnly);
  // Held until the folder is gone, so that no other save's clean-up takes it for a leftover.
  const FolderLock inUse(winsys::native_path(folder), true);
  const std::string temporary = util::MakePath(folder, "key");
  try {
    WritePrivateFile(temporary, write);
    // The file layer has checked both texts above; the rename takes its mapping of them.
    if (rename(winsys::native_path(temporary).c_str(), winsys::native_path(path).c_str()) != 0) {
      ThrowErrno(errno, path);
    }
  } catch (...) {
    // The failure that counts is the one being thrown.
    try {
      util::Directory::Delete(folder, true);
    } catch (const util::Exception&) {
    }
    throw;
  }
  util::Directory::Delete(folder, false);
}

PasswordCallback NonPromptingCallback(PasswordCallback callback) {
  return callback != nullptr ? callback : &RefusePassword;
}

}  // namespace crypto
}  // namespace ostrel
