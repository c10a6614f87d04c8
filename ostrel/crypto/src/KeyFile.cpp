#include "KeyFile.h"

#include <openssl/bio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace crypto {
namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& path) {
  OSTREL_UTIL_THROW(error, util::FormatCRTErrorCodeAndMessage(error, " (%s)", path.c_str()));
}

int RefusePassword(char*, int, int, void*) { return -1; }

}  // namespace

void SaveKeyFile(const std::string& path, const std::function<int(BIO*)>& write) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) ThrowErrno(errno, temporary);
  bool open = true;
  try {
    BIOPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    OSTREL_CRYPTO_CHECK_OPENSSL(write(bio.get()));
    OSTREL_CRYPTO_CHECK_OPENSSL(BIO_flush(bio.get()));
    if (fsync(fd) != 0) ThrowErrno(errno, temporary);
    open = false;
    if (close(fd) != 0) ThrowErrno(errno, temporary);
  } catch (...) {
    if (open) close(fd);
    unlink(temporary.c_str());
    throw;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    ThrowErrno(error, path);
  }
}

PasswordCallback NonPromptingCallback(PasswordCallback callback) {
  return callback != nullptr ? callback : &RefusePassword;
}

}  // namespace crypto
}  // namespace ostrel
