#pragma once
// Reading and writing key and parameter files, and the password callback of readers that must
// never ask on a terminal. Paths are those of the file layer (util::File): a drive path ("C:\x")
// lies under the machine root. Internal to the library; any thread may call.

#include <openssl/types.h>

#include <functional>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/util/Buffer.h"

namespace ostrel {
namespace crypto {

// The whole file in secure memory, all unread, in the given byte order. A file that changes
// size while it is read throws -1 "Unable to read %zu from %s. (%zu)."; the file layer's
// errors pass through.
util::SecureBuffer ReadKeyFile(const std::string& path, util::Endianness endianness);

// A read-only memory BIO over the unread bytes of a buffer, which must outlive it. More than
// 2^31 - 1 bytes throw Exception 87; OpenSSL's failure to make one throws its error.
BIOPtr ReadOnlyBIO(const util::Buffer& bytes);

// Replaces the file at path with what write puts into a BIO (write returns OpenSSL's result,
// 1 for success): the bytes go to a new file of mode 0600 in a folder beside it that only the
// owner may enter, are synced, and the file is then renamed over the path, so a failure leaves
// the old file untouched and nobody else can read the new one before it is private. The save
// holds a lock on its folder until the folder is gone. Such folders that earlier saves of the
// same file left when killed before the rename go first: only this user's owner-only ones,
// untouched for a minute, whose lock no save holds; others' folders and saves at work are left
// alone, so saves of one file in several processes never fail for one another. A failing write
// throws the OpenSSL error; a failing file step throws its system error.
void SaveKeyFile(const std::string& path, const std::function<int(BIO*)>& write);

// callback, or, when it is null, one that refuses (OpenSSL's own default would prompt on the
// terminal).
PasswordCallback NonPromptingCallback(PasswordCallback callback);

}  // namespace crypto
}  // namespace ostrel
