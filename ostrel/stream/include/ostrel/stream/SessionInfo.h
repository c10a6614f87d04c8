#pragma once
// SessionInfo: the settings of one TLS session (expected server name, renegotiation
// frequency, bidirectional shutdown, bytes transferred) and its resumable OpenSSL session,
// with an XML form of the settings. Copies share the OpenSSL session. One thread at a time
// uses an object.

#include <openssl/ssl.h>

#include <cstddef>
#include <limits>
#include <string>

#include "ostrel/util/Heap.h"
#include "ostrel/util/RefCounted.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace stream {

class SessionInfo : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<SessionInfo>;
  OSTREL_UTIL_DECLARE_HEAP(SessionInfo, 256)

  // The process-wide object with the default settings.
  static const SessionInfo Default;

  explicit SessionInfo(std::string serverName_ = std::string());
  SessionInfo(const SessionInfo& other);
  SessionInfo& operator=(const SessionInfo& other);
  ~SessionInfo() override;

  // The four settings from the attributes "ServerName" (URL-encoded), "RenegotiationFrequency",
  // "BidirectionalShutdown" (true only for "true") and "CountTransfered"; a missing attribute
  // reads as empty text, 0 or false. The session is not touched.
  void Parse(const pugi::xml_node& node);
  // One empty element named tagName at the indentation level, with those attributes and a line
  // end. A null tagName throws Exception 87.
  std::string ToString(std::size_t indentationLevel, const char* tagName) const;

  std::string serverName;
  std::size_t renegotiationFrequency = std::numeric_limits<std::size_t>::max();
  bool bidirectionalShutdown = true;
  std::size_t countTransfered = 0;
  // A counted reference, or null.
  SSL_SESSION* session = nullptr;
};

// The free callback of the sessions' ex-data index. Nothing stores a SessionInfo there, so it
// holds no reference and releases none.
void SessionInfoExDataFree(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                           void* argp);

}  // namespace stream
}  // namespace ostrel
