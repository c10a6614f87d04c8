/*
 * Holds an OpenSSL key together with a flag saying whether it is private, and loads, saves and
 * serializes it. Files and buffers go through a parser into the constructor, which rejects a null
 * key or an unaccepted type. The JSON, XML and binary forms carry the key as unencrypted PEM text,
 * made by WriteKey and read back by ReadKey. The isPrivate flag picks the PEM form in both
 * directions, so it must match the key.
 */
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <pugixml.hpp>

#include "KeyFile.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"

namespace ostrel {
namespace crypto {
namespace {

// Type returns this name and StaticInit registers the class under it, so the two must stay the
// same.
constexpr const char TYPE[] = "OpenSSLAsymmetricKey";
constexpr util::ui16 VERSION = 1;

// Throws -1 "Invalid key type %s." unless OpenSSL's key is of a type this class holds.
void CheckKeyType(const EVP_PKEY* key) {
  const char* type = KeyTypeOf(key);
  for (const char* accepted :
       {KeyType::DH, KeyType::DSA, KeyType::EC, KeyType::RSA, KeyType::HMAC, KeyType::CMAC}) {
    // Compares addresses, not text: KeyTypeOf has to return the KeyType constants themselves.
    // Ed25519 is not in the list, so such a key is refused even though OpenSSL can parse it.
    if (type == accepted) return;
  }
  OSTREL_UTIL_THROW_MESSAGE("Invalid key type %s.", type);
}

// The PEM text of a key: PKCS #8 without encryption, or SubjectPublicKeyInfo.
util::SecureString WriteKey(bool isPrivate, EVP_PKEY* key) {
  // A secure-memory BIO is used because the text may hold an unencrypted private key.
  BIOPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  const int written =
      isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                : PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is destroyed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (written != 1 || length <= 0) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return util::SecureString(data, static_cast<std::size_t>(length));
}

// The key of PEM text, private or public as the flag says; never asks for a pass phrase.
EVP_PKEYPtr ReadKey(bool isPrivate, const util::SecureString& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio || pem.size() > 0x7FFFFFFF) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // With a null callback OpenSSL would fall back to its own prompt on the terminal. With this one,
  // encrypted text fails to load.
  const PasswordCallback refuse = NonPromptingCallback(nullptr);
  // The PEM label must fit the flag: a private key's text read as a public key finds no matching
  // block and throws.
  EVP_PKEYPtr key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse, nullptr));
  if (!key) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return key;
}

using Parser = EVP_PKEYPtr (*)(const void*, std::size_t, const std::string&, PasswordCallback,
                               void*);

// Common path of the two file loaders. parse and isPrivate must be a matching pair, since the flag
// later decides which form is written.
AsymmetricKey::SharedPtr LoadFile(Parser parse, bool isPrivate, const std::string& path,
                                  const std::string& format, PasswordCallback callback,
                                  void* userData, const ID& id, const std::string& name,
                                  const std::string& description) {
  const util::SecureBuffer bytes = ReadKeyFile(path, util::LittleEndian);
  // The parsed key goes straight into the constructor, which checks it for null and for its type.
  return AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
      parse(bytes.data, bytes.GetUnreadCount(), format, NonPromptingCallback(callback), userData),
      isPrivate, id, name, description));
}

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(OpenSSLAsymmetricKey)

OpenSSLAsymmetricKey::OpenSSLAsymmetricKey()
    : ReadsReplacing(false, ID(), std::string(), std::string()) {}

// Takes ownership of the key; if a check throws, the key is freed with the member. isPrivate is
// taken on the caller's word and not compared with the key's contents.
OpenSSLAsymmetricKey::OpenSSLAsymmetricKey(EVP_PKEYPtr key_, bool isPrivate_, const ID& id_,
                                           std::string name_, std::string description_)
    : ReadsReplacing(isPrivate_, id_, std::move(name_), std::move(description_)),
      key(std::move(key_)) {
  // Must precede CheckKeyType, which inspects the key.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key != nullptr);
  CheckKeyType(key.get());
}

// Callers compare the result with KeyType constants by address. A default-constructed object has
// no key until it is read, so this must wait until then.
const char* OpenSSLAsymmetricKey::GetKeyType() const { return KeyTypeOf(key.get()); }

util::ui64 OpenSSLAsymmetricKey::GetKeyLength() const {
  // OpenSSL can report 0 or a negative number when it has no size to give. Both become 0, as a
  // cast of -1 would give 2^64 - 1. A 2048-bit RSA key gives 2048.
  const int bits = EVP_PKEY_get_bits(key.get());
  return bits > 0 ? static_cast<util::ui64>(bits) : 0;
}

// Writes the public half as PEM and parses it again. The new object thus has its own key without
// the private part, which sharing the EVP_PKEY would have kept. On a public key it makes an
// independent copy.
AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::GetPublicKey(const ID& id_, const std::string& name_,
                                                            const std::string& description_) const {
  return AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
      ReadKey(false, WriteKey(false, key.get())), false, id_, name_, description_));
}

AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(
    const std::string& path, const std::string& format, PasswordCallback callback, void* userData,
    const ID& id_, const std::string& name_, const std::string& description_) {
  return LoadFile(&ParsePrivateKey, true, path, format, callback, userData, id_, name_,
                  description_);
}

AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::LoadPublicKeyFromFile(
    const std::string& path, const std::string& format, PasswordCallback callback, void* userData,
    const ID& id_, const std::string& name_, const std::string& description_) {
  return LoadFile(&ParsePUBKEY, false, path, format, callback, userData, id_, name_, description_);
}

// The caller's callback supplies the pass phrase of an encrypted key; wrapping it keeps OpenSSL
// from prompting when it is null.
AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::LoadPrivateKeyFromBuffer(
    const void* buffer, std::size_t length, const std::string& format, PasswordCallback callback,
    void* userData, const ID& id_, const std::string& name_, const std::string& description_) {
  return AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
      ParsePrivateKey(buffer, length, format, NonPromptingCallback(callback), userData), true, id_,
      name_, description_));
}

AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::LoadPublicKeyFromBuffer(
    const void* buffer, std::size_t length, const std::string& format, PasswordCallback callback,
    void* userData, const ID& id_, const std::string& name_, const std::string& description_) {
  return AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
      ParsePUBKEY(buffer, length, format, NonPromptingCallback(callback), userData), false, id_,
      name_, description_));
}

// Expects a PEM certificate and takes nothing but its public key; the signature, dates and chain
// are not examined here.
AsymmetricKey::SharedPtr OpenSSLAsymmetricKey::LoadPublicKeyFromCertificate(
    const std::string& path, PasswordCallback callback, void* userData, const ID& id_,
    const std::string& name_, const std::string& description_) {
  // Declared before bio, so it is destroyed after the BIO that reads from it.
  const util::SecureBuffer bytes = ReadKeyFile(path, util::LittleEndian);
  BIOPtr bio = ReadOnlyBIO(bytes);
  X509Ptr certificate(
      PEM_read_bio_X509(bio.get(), nullptr, NonPromptingCallback(callback), userData));
  if (!certificate) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // X509_get_pubkey returns a reference of its own, which the new object owns, so the key outlives
  // the certificate. If the key cannot be decoded it is null and the constructor throws.
  return AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
      EVP_PKEYPtr(X509_get_pubkey(certificate.get())), false, id_, name_, description_));
}

void OpenSSLAsymmetricKey::Save(const std::string& path, const EVP_CIPHER* cipher,
                                const void* passPhrase, std::size_t passPhraseLength,
                                PasswordCallback callback, void* userData) const {
  // The length is cast to int below, so larger values are refused first.
  OSTREL_CRYPTO_CHECK_ARGUMENT(passPhraseLength <= 0x7FFFFFFF);
  // OpenSSL asks the callback even when a pass phrase is given, so it gets one or the other.
  const PasswordCallback askFor = passPhrase != nullptr ? nullptr : NonPromptingCallback(callback);
  SaveKeyFile(path, [&](BIO* bio) {
    // A public key is written in the clear; cipher, pass phrase and callback are ignored.
    if (!isPrivate) return PEM_write_bio_PUBKEY(bio, key.get());
    // The cipher decides on encryption: with a null one the private key is written unencrypted
    // even if a pass phrase is given.
    return PEM_write_bio_PrivateKey(bio, key.get(), cipher,
                                    static_cast<const unsigned char*>(passPhrase),
                                    static_cast<int>(passPhraseLength), askFor, userData);
  });
}

// Has to count what Write to a Serializer emits, the base part and then the PEM text. The text is
// generated anew here and again in Write.
std::size_t OpenSSLAsymmetricKey::Size() const {
  return AsymmetricKey::Size() + util::Serializer::Size(_PEM());
}

const char* OpenSSLAsymmetricKey::Type() const { return TYPE; }

util::ui16 OpenSSLAsymmetricKey::Version() const { return VERSION; }

// The base part is read first because _ReadPEM chooses the parser by isPrivate.
void OpenSSLAsymmetricKey::_Read(const TextHeader& header, const util::JSON::Object& object) {
  AsymmetricKey::Read(header, object);
  // Joins the array's lines with the same separator and count that Write uses to split them;
  // change both together.
  const std::string lines = util::GetMember<util::JSON::Array>(object, "Key")->ToString("\n", 1);
  _ReadPEM(util::SecureString(lines.data(), lines.size()));
}

// The PEM text is the node's own text, next to whatever the base part stores in the node.
void OpenSSLAsymmetricKey::_Read(const TextHeader& header, const pugi::xml_node& node) {
  AsymmetricKey::Read(header, node);
  _ReadPEM(util::SecureString(node.text().get()));
}

// Reads in the order Write emits: the base part, then the PEM string.
void OpenSSLAsymmetricKey::_Read(const BinHeader& header, util::Serializer& serializer) {
  AsymmetricKey::Read(header, serializer);
  util::SecureString pem;
  serializer >> pem;
  _ReadPEM(pem);
}

// Parses and checks into a local first, so a failure throws with the current key untouched. The
// final move frees the old key.
void OpenSSLAsymmetricKey::_ReadPEM(const util::SecureString& pem) {
  EVP_PKEYPtr read = ReadKey(isPrivate, pem);
  CheckKeyType(read.get());
  key = std::move(read);
}

// Exchanges the base fields and the key pointer without copying, so it cannot fail. A field added
// to this class must be swapped here too.
void OpenSSLAsymmetricKey::_Swap(OpenSSLAsymmetricKey& other) noexcept {
  _SwapBase(other);
  key.swap(other.key);
}

// For a private key the result is the unencrypted key, hence the SecureString.
util::SecureString OpenSSLAsymmetricKey::_PEM() const { return WriteKey(isPrivate, key.get()); }

// Stores the PEM as an array of lines under "Key", the member that _Read looks up.
void OpenSSLAsymmetricKey::Write(util::JSON::Object& object) const {
  AsymmetricKey::Write(object);
  const util::SecureString pem = _PEM();
  object.Add("Key", util::JSON::Value::SharedPtr(
                        new util::JSON::Array(std::string(pem.data(), pem.size()), "\n", 1)));
}

void OpenSSLAsymmetricKey::Write(pugi::xml_node& node) const {
  AsymmetricKey::Write(node);
  // pugixml copies the string, so the temporary from _PEM may end with this statement.
  node.append_child(pugi::node_pcdata).set_value(_PEM().c_str());
}

// The order is part of the binary format; _Read and Size follow the same one.
void OpenSSLAsymmetricKey::Write(util::Serializer& serializer) const {
  AsymmetricKey::Write(serializer);
  serializer << _PEM();
}

void OpenSSLAsymmetricKey::StaticInit() { RegisterType<OpenSSLAsymmetricKey>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
