#pragma once
// Writing key and parameter files, and the password callback of readers that must never ask
// on a terminal. Internal to the library; any thread may call.

#include <openssl/types.h>

#include <functional>
#include <string>

#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace crypto {

// Replaces the file at path with what write puts into a BIO (write returns OpenSSL's result,
// 1 for success): the bytes go to a new file of mode 0600 beside it, which is synced and then
// renamed over the path, so a failure leaves the old file untouched and no half-written file
// behind. A failing write throws the OpenSSL error; a failing file step throws its errno.
void SaveKeyFile(const std::string& path, const std::function<int(BIO*)>& write);

// callback, or, when it is null, one that refuses (OpenSSL's own default would prompt on the
// terminal).
PasswordCallback NonPromptingCallback(PasswordCallback callback);

}  // namespace crypto
}  // namespace ostrel
