/*
 * Describes a cipher suite by four names, for key exchange, authenticator, cipher and digest, and
 * maps the last two to OpenSSL objects. Fixed tables hold the accepted names; validation, listing
 * and lookup read them, so a new algorithm is added there. The constructors, assignments and Parse
 * shown here end in _Validate, which throws for a combination that IsValid refuses. ReadUnchecked
 * fills the fields without that check and leaves it to the caller.
 */
#include "ostrel/crypto/CipherSuite.h"

#include <openssl/evp.h>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace crypto {
namespace {

// Names must not contain "_", since Parse splits on it.
constexpr const char* KEY_EXCHANGES[] = {"ECDHE", "DHE", "RSA"};
constexpr const char* AUTHENTICATORS[] = {"ECDSA", "DSA", "RSA", "Ed25519"};

// OpenSSL's built-in objects are process-wide constants, so the tables hold their getters.
struct CipherEntry {
  const char* name;
  const EVP_CIPHER* (*get)();
};
// The position is the index that GetOpenSSLCipherByIndex takes, and Strongest and Weakest use the
// first and last entry, so where a new entry goes changes what they mean.
constexpr CipherEntry CIPHERS[] = {
    {"AES-256-GCM", EVP_aes_256_gcm}, {"AES-192-GCM", EVP_aes_192_gcm},
    {"AES-128-GCM", EVP_aes_128_gcm}, {"AES-256-CBC", EVP_aes_256_cbc},
    {"AES-192-CBC", EVP_aes_192_cbc}, {"AES-128-CBC", EVP_aes_128_cbc},
};

struct DigestEntry {
  const char* name;
  const EVP_MD* (*get)();
};
constexpr DigestEntry DIGESTS[] = {
    {"SHA2-512", EVP_sha512},
    {"SHA2-384", EVP_sha384},
    {"SHA2-256", EVP_sha256},
};

// These overloads let Names and InTable work on plain name tables as well as on tables of structs.
const char* NameOf(const char* entry) { return entry; }
const char* NameOf(const CipherEntry& entry) { return entry.name; }
const char* NameOf(const DigestEntry& entry) { return entry.name; }

template <typename Entry, std::size_t N>
std::vector<std::string> Names(const Entry (&table)[N]) {
  std::vector<std::string> names;
  for (const Entry& entry : table) names.emplace_back(NameOf(entry));
  return names;
}

template <typename Entry, std::size_t N>
bool InTable(const Entry (&table)[N], const std::string& name) {
  for (const Entry& entry : table) {
    if (name == NameOf(entry)) return true;
  }
  return false;
}

// Object cannot be deduced from the arguments, so the callers name it. The match is exact, case
// included, and an unknown name gives null.
template <typename Object, typename Entry, std::size_t N>
const Object* ObjectOfName(const Entry (&table)[N], const std::string& name) {
  for (const Entry& entry : table) {
    if (name == entry.name) return entry.get();
  }
  return nullptr;
}

// Compares pointers, not algorithms: the EVP getters return the same object each time, but one
// obtained by other means, such as EVP_CIPHER_fetch, finds no match and gives an empty string.
template <typename Object, typename Entry, std::size_t N>
std::string NameOfObject(const Entry (&table)[N], const Object* object) {
  for (const Entry& entry : table) {
    if (object != nullptr && object == entry.get()) return entry.name;
  }
  return std::string();
}

// The text up to the first "_" at or after start (to the end when there is none), and the
// position after that "_", or 0 when there is none: a missing separator restarts the next
// piece at the beginning, so texts with fewer than three separators never make a valid suite.
std::string Piece(const std::string& text, std::size_t start, std::size_t& next) {
  const std::size_t separator = start < text.size() ? text.find('_', start) : std::string::npos;
  next = separator == std::string::npos ? 0 : separator + 1;
  return separator == std::string::npos ? text.substr(std::min(start, text.size()))
                                        : text.substr(start, separator - start);
}

}  // namespace

const CipherSuite CipherSuite::Empty;
// Comes out as ECDHE_ECDSA_AES-256-GCM_SHA2-512. The tables are constexpr, so they are ready
// before these objects are built at start-up.
const CipherSuite CipherSuite::Strongest(KEY_EXCHANGES[0], AUTHENTICATORS[0], CIPHERS[0].name,
                                         DIGESTS[0].name);
// Comes out as RSA_RSA_AES-128-CBC_SHA2-256.
const CipherSuite CipherSuite::Weakest("RSA", "RSA", CIPHERS[std::size(CIPHERS) - 1].name,
                                       DIGESTS[std::size(DIGESTS) - 1].name);

CipherSuite::CipherSuite(std::string keyExchange_, std::string authenticator_, std::string cipher_,
                         std::string messageDigest_)
    : keyExchange(std::move(keyExchange_)),
      authenticator(std::move(authenticator_)),
      cipher(std::move(cipher_)),
      messageDigest(std::move(messageDigest_)) {
  _Validate(ToString());
}

// Copying validates as well, because ReadUnchecked can leave an object with names that no table
// holds; copying such an object throws.
CipherSuite::CipherSuite(const CipherSuite& other)
    : keyExchange(other.keyExchange),
      authenticator(other.authenticator),
      cipher(other.cipher),
      messageDigest(other.messageDigest) {
  _Validate(ToString());
}

CipherSuite::CipherSuite(util::Serializer& serializer) {
  ReadUnchecked(serializer);
  _Validate(ToString());
}

CipherSuite::CipherSuite(const std::string& cipherSuite) { Parse(cipherSuite); }

CipherSuite& CipherSuite::operator=(const CipherSuite& other) {
  if (this == &other) return *this;
  keyExchange = other.keyExchange;
  authenticator = other.authenticator;
  cipher = other.cipher;
  messageDigest = other.messageDigest;
  _Validate(ToString());
  return *this;
}

CipherSuite& CipherSuite::operator=(const std::string& cipherSuite) {
  Parse(cipherSuite);
  return *this;
}

// For ECDHE_ECDSA_AES-256-GCM_SHA2-512 the pieces start at 0, 6, 12 and 24. The last piece takes
// the rest, so a fourth "_" ends up in the digest name and is refused. RSA alone gives RSA four
// times, which fails as a cipher name. An empty text gives four empty names, which IsValid
// accepts.
void CipherSuite::Parse(const std::string& cipherSuite) {
  std::size_t next = 0;
  keyExchange = Piece(cipherSuite, 0, next);
  // start is passed by value, so next can hand in the old position and receive the new one.
  authenticator = Piece(cipherSuite, next, next);
  cipher = Piece(cipherSuite, next, next);
  messageDigest = cipherSuite.substr(std::min(next, cipherSuite.size()));
  _Validate(cipherSuite);
}

bool CipherSuite::IsValid() const {
  // Four empty names are valid together; a mix of empty and filled names fails the table lookups
  // below.
  if (keyExchange.empty() && authenticator.empty() && cipher.empty() && messageDigest.empty()) {
    return true;
  }
  if (!InTable(KEY_EXCHANGES, keyExchange) || !InTable(AUTHENTICATORS, authenticator) ||
      !InTable(CIPHERS, cipher) || !InTable(DIGESTS, messageDigest)) {
    return false;
  }
  // Signature algorithms that hash first take one of the SHA-2 digests; the others any.
  if (authenticator == "ECDSA" || authenticator == "DSA") {
    return messageDigest == "SHA2-512" || messageDigest == "SHA2-384" ||
           messageDigest == "SHA2-256";
  }
  return true;
}

std::string CipherSuite::ToString() const {
  return keyExchange + "_" + authenticator + "_" + cipher + "_" + messageDigest;
}

// Must count the same fields that Write puts out, and ReadUnchecked must read them in Write's
// order.
std::size_t CipherSuite::Size() const {
  return util::Serializer::Size(keyExchange) + util::Serializer::Size(authenticator) +
         util::Serializer::Size(cipher) + util::Serializer::Size(messageDigest);
}

void CipherSuite::Write(util::Serializer& serializer) const {
  serializer << keyExchange << authenticator << cipher << messageDigest;
}

void CipherSuite::ReadUnchecked(util::Serializer& serializer) {
  serializer >> keyExchange >> authenticator >> cipher >> messageDigest;
}

void CipherSuite::_Validate(const std::string& text) const {
  if (!IsValid()) OSTREL_UTIL_THROW_MESSAGE("Invalid cipher suite: %s", text.c_str());
}

const std::vector<std::string>& CipherSuite::GetKeyExchanges() {
  // Allocated once and never deleted, so the reference stays good even while static objects are
  // destroyed at exit; the other list getters do the same.
  static const std::vector<std::string>* const names =
      new std::vector<std::string>(Names(KEY_EXCHANGES));
  return *names;
}

const std::vector<std::string>& CipherSuite::GetAuthenticators() {
  static const std::vector<std::string>* const names =
      new std::vector<std::string>(Names(AUTHENTICATORS));
  return *names;
}

const std::vector<std::string>& CipherSuite::GetCiphers() {
  static const std::vector<std::string>* const names = new std::vector<std::string>(Names(CIPHERS));
  return *names;
}

const std::vector<std::string>& CipherSuite::GetMessageDigests() {
  static const std::vector<std::string>* const names = new std::vector<std::string>(Names(DIGESTS));
  return *names;
}

// Builds 3 x 4 x 6 x 3 = 216 suites, with the key exchange changing slowest and the digest
// fastest, so the first one equals Strongest. The constructor validates each, so a combination
// that IsValid refuses would throw here.
const std::vector<CipherSuite>& CipherSuite::GetCipherSuites() {
  static const std::vector<CipherSuite>* const suites = [] {
    auto* all = new std::vector<CipherSuite>;
    for (const char* k : KEY_EXCHANGES) {
      for (const char* a : AUTHENTICATORS) {
        for (const CipherEntry& c : CIPHERS) {
          for (const DigestEntry& d : DIGESTS) all->emplace_back(k, a, c.name, d.name);
        }
      }
    }
    return all;
  }();
  return *suites;
}

// An index past the table gives null, so a caller can count up from 0 until null to visit each
// cipher.
const EVP_CIPHER* CipherSuite::GetOpenSSLCipherByIndex(std::size_t index) {
  return index < std::size(CIPHERS) ? CIPHERS[index].get() : nullptr;
}

const EVP_CIPHER* CipherSuite::GetOpenSSLCipher(const std::string& name) {
  return ObjectOfName<EVP_CIPHER>(CIPHERS, name);
}

std::string CipherSuite::GetOpenSSLCipherName(const EVP_CIPHER* cipher) {
  return NameOfObject(CIPHERS, cipher);
}

const EVP_MD* CipherSuite::GetOpenSSLMessageDigest(const std::string& name) {
  return ObjectOfName<EVP_MD>(DIGESTS, name);
}

std::string CipherSuite::GetOpenSSLMessageDigestName(const EVP_MD* md) {
  return NameOfObject(DIGESTS, md);
}

}  // namespace crypto
}  // namespace ostrel
