/*
 * Keeps a session's settings together with one counted reference to its OpenSSL session.
 * Construction by copy and assignment add a reference, and the destructor gives it back, so
 * whoever stores a session in the public field hands over a reference of their own. Parse and
 * ToString carry the four settings through XML and leave the session out.
 */
#include "ostrel/stream/SessionInfo.h"

#include <pugixml.hpp>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace stream {

OSTREL_UTIL_IMPLEMENT_HEAP(SessionInfo)

const SessionInfo SessionInfo::Default;

SessionInfo::SessionInfo(std::string serverName_) : serverName(std::move(serverName_)) {}

// The base is built afresh, so the copy does not take over the other object's own reference count.
SessionInfo::SessionInfo(const SessionInfo& other)
    : util::RefCounted(),
      serverName(other.serverName),
      renegotiationFrequency(other.renegotiationFrequency),
      bidirectionalShutdown(other.bidirectionalShutdown),
      countTransfered(other.countTransfered),
      session(other.session) {
  if (session != nullptr) SSL_SESSION_up_ref(session);
}

SessionInfo& SessionInfo::operator=(const SessionInfo& other) {
  if (this == &other) return *this;
  serverName = other.serverName;
  renegotiationFrequency = other.renegotiationFrequency;
  bidirectionalShutdown = other.bidirectionalShutdown;
  countTransfered = other.countTransfered;
  // The new reference is taken before the old one is dropped, so the count of a session both
  // objects already share never dips in between.
  if (other.session != nullptr) SSL_SESSION_up_ref(other.session);
  SSL_SESSION_free(session);
  session = other.session;
  return *this;
}

// SSL_SESSION_free accepts null, so an object without a session needs no test.
SessionInfo::~SessionInfo() { SSL_SESSION_free(session); }

void SessionInfo::Parse(const pugi::xml_node& node) {
  serverName = util::URLDecode(node.attribute("ServerName").value());
  // An absent attribute reads as empty text, so the constructor's defaults (the largest size_t,
  // true) do not survive parsing an element without attributes.
  renegotiationFrequency = util::stringTosize_t(node.attribute("RenegotiationFrequency").value());
  bidirectionalShutdown = std::string(node.attribute("BidirectionalShutdown").value()) == "true";
  countTransfered = util::stringTosize_t(node.attribute("CountTransfered").value());
}

std::string SessionInfo::ToString(std::size_t indentationLevel, const char* tagName) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(tagName != nullptr);
  return util::OpenTag(indentationLevel, tagName,
                       {{"ServerName", util::URLEncode(serverName)},
                        {"RenegotiationFrequency", std::to_string(renegotiationFrequency)},
                        {"BidirectionalShutdown", bidirectionalShutdown ? "true" : "false"},
                        {"CountTransfered", std::to_string(countTransfered)}},
                       true, true);
}

void SessionInfoExDataFree(void*, void*, CRYPTO_EX_DATA*, int, long, void*) {}

}  // namespace stream
}  // namespace ostrel
