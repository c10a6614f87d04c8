#pragma once
// stream::OpenSSLInit: the process's OpenSSL set-up for TLS users: the crypto library's set-up
// (without an engine), then OpenSSL's TLS library, the ex-data indexes reserved on SSL and
// SSL_SESSION objects (once per process; later set-ups reuse them), and, when asked, the
// system's CA certificates loaded. Made on the main thread before other threads use OpenSSL;
// the indexes are written once under a lock and only read afterwards.

#include <cstddef>

#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace stream {

class OpenSSLInit : public crypto::OpenSSLInit {
 public:
  // -1 until the first set-up reserves them.
  static util::i32 sslExDataIndex;
  static util::i32 sslSessionExDataIndex;

  // The base's failures, an index OpenSSL cannot reserve (the OpenSSL error) or the system
  // certificates failing to load pass on.
  OpenSSLInit(bool multiThreaded, util::ui32 entropyNeeded, std::size_t workingSetSize,
              bool loadSystemCACertificates, bool systemCACertificatesRootsOnly);
};

}  // namespace stream
}  // namespace ostrel
