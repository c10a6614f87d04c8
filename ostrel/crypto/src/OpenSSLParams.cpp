/*
 * Holds DH, DSA or EC parameters as an EVP_PKEY, generates keys from them, and moves them to and
 * from PEM files and the JSON, XML and binary forms. Those three forms carry the type as text and
 * the DER as hexadecimal: WriteParams makes the hex and ReadParams checks and decodes it.
 * ReadParams and LoadFromFile both end in DecodeParams, which throws on bad DER. The default
 * constructor sets no parameters, so such an object must be filled by a _Read before its key type,
 * size or content is asked for.
 */
#include "ostrel/crypto/OpenSSLParams.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <pugixml.hpp>

#include "KeyFile.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/SecureString.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "OpenSSLParams";
constexpr util::ui16 VERSION = 1;

// The OpenSSL type of a parameter type text, 0 for another.
int ParamsTypeOf(const std::string& text) {
  // Comparing with KeyTypeToString keeps the accepted texts the same as those GetKeyType gives for
  // these types. "DH" yields 28, while "RSA" matches none of the three and yields 0.
  for (const int type : {EVP_PKEY_DH, EVP_PKEY_DSA, EVP_PKEY_EC}) {
    if (text == KeyTypeToString(type)) return type;
  }
  return 0;
}

void CheckParamsType(const EVP_PKEY* params) {
  const char* type = KeyTypeOf(params);
  if (ParamsTypeOf(type) == 0) OSTREL_UTIL_THROW_MESSAGE("Invalid parameters type %s.", type);
}

// The PEM label of a parameter type.
const char* LabelOf(int type) {
  switch (type) {
    case EVP_PKEY_DH:
      return PEM_STRING_DHPARAMS;
    case EVP_PKEY_DSA:
      return PEM_STRING_DSAPARAMS;
    // LoadFromFile has already limited the type to the three parameter types, so what is left here
    // is EC.
    default:
      return PEM_STRING_ECPARAMETERS;
  }
}

// The parameters of DER bytes of a type; the OpenSSL error when they do not decode.
EVP_PKEYPtr DecodeParams(int type, const unsigned char* der, std::size_t length) {
  const unsigned char* p = der;
  EVP_PKEYPtr params(d2i_KeyParams(type, nullptr, &p, static_cast<long>(length)));
  if (!params) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return params;
}

// The DER of the parameters, in hexadecimal.
util::SecureString WriteParams(const EVP_PKEY* params) {
  const int type = EVP_PKEY_get_base_id(params);
  if (ParamsTypeOf(KeyTypeToString(type)) == 0) {
    OSTREL_UTIL_THROW_MESSAGE("Invalid parameters type %d.", type);
  }
  // A null output only measures. The second call must then write exactly this many bytes into the
  // buffer made to fit.
  const int length = i2d_KeyParams(params, nullptr);
  if (length < 1) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  util::SecureVector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  if (i2d_KeyParams(params, &p) != length) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // Encoding has moved p past the last byte, so the hex is made from der itself. Each byte takes
  // two characters: 300 bytes of DER become 600.
  util::SecureString hex(2 * der.size(), '\0');
  util::HexEncodeBuffer(der.data(), der.size(), &hex[0]);
  return hex;
}

// The parameters of a type text and the hexadecimal DER.
EVP_PKEYPtr ReadParams(const std::string& typeText, const util::SecureString& hex) {
  const int type = ParamsTypeOf(typeText);
  if (type == 0) OSTREL_UTIL_THROW_MESSAGE("Invalid parameters type %s.", typeText.c_str());
  // An odd number of digits cannot form whole bytes, and the buffer below gets half the text's
  // length.
  OSTREL_CRYPTO_CHECK_ARGUMENT(!hex.empty() && hex.size() % 2 == 0);
  util::SecureVector<unsigned char> der(hex.size() / 2);
  util::HexDecodeBuffer(hex.data(), hex.size(), der.data());
  return DecodeParams(type, der.data(), der.size());
}

std::string StringMember(const util::JSON::Object& object, const char* name) {
  return util::GetMember<util::JSON::String>(object, name)->value;
}

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(OpenSSLParams)

OpenSSLParams::OpenSSLParams() : ReadsReplacing(ID(), std::string(), std::string()) {}

OpenSSLParams::OpenSSLParams(EVP_PKEYPtr params_, const ID& id_, std::string name_,
                             std::string description_)
    : ReadsReplacing(id_, std::move(name_), std::move(description_)), params(std::move(params_)) {
  // The null check must come first, because CheckParamsType hands the pointer to OpenSSL's type
  // query.
  OSTREL_CRYPTO_CHECK_ARGUMENT(params != nullptr);
  CheckParamsType(params.get());
}

const char* OpenSSLParams::GetKeyType() const { return KeyTypeOf(params.get()); }

AsymmetricKey::SharedPtr OpenSSLParams::CreateKey(const ID& id_, const std::string& name_,
                                                  const std::string& description_) const {
  // The parameters act as the template for key generation. OpenSSLInit::engine starts as null,
  // which leaves the choice of implementation to OpenSSL.
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new(params.get(), OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_keygen_init(ctx.get()));
  EVP_PKEY* key = nullptr;
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_keygen(ctx.get(), &key));
  // keygen allocates the key because the pointer it gets is null. The EVP_PKEYPtr takes ownership
  // of that raw pointer here.
  return AsymmetricKey::SharedPtr(
      new OpenSSLAsymmetricKey(EVP_PKEYPtr(key), true, id_, name_, description_));
}

Params::SharedPtr OpenSSLParams::LoadFromFile(const std::string& path, int type,
                                              PasswordCallback callback, void* userData,
                                              const ID& id_, const std::string& name_,
                                              const std::string& description_) {
  if (ParamsTypeOf(KeyTypeToString(type)) == 0) {
    OSTREL_UTIL_THROW_MESSAGE("Invalid parameters type %d.", type);
  }
  const util::SecureBuffer pem = ReadKeyFile(path, util::LittleEndian);
  BIOPtr bio = ReadOnlyBIO(pem);
  unsigned char* der = nullptr;
  long length = 0;
  char* name = nullptr;
  // Blocks with other labels are skipped until one fits the type. On success der and name are
  // OpenSSL allocations that this method must free.
  OSTREL_CRYPTO_CHECK_OPENSSL(PEM_bytes_read_bio(&der, &length, &name, LabelOf(type), bio.get(),
                                                 NonPromptingCallback(callback), userData));
  OPENSSL_free(name);
  EVP_PKEYPtr params;
  try {
    params = DecodeParams(type, der, static_cast<std::size_t>(length));
  } catch (...) {
    // No smart pointer holds der, so it has to be freed on the throwing path as well as on the
    // normal one below.
    OPENSSL_free(der);
    throw;
  }
  OPENSSL_free(der);
  return Params::SharedPtr(new OpenSSLParams(std::move(params), id_, name_, description_));
}

void OpenSSLParams::Save(const std::string& path) const {
  // OpenSSL takes the PEM label from the type of the parameters, so loading the file again needs
  // that same type.
  SaveKeyFile(path, [&](BIO* bio) { return PEM_write_bio_Parameters(bio, params.get()); });
}

std::size_t OpenSSLParams::Size() const {
  // Counts the same two fields that the binary Write appends, so a change to one needs the same
  // change in the other. The parameters are encoded afresh just to learn their length.
  return Params::Size() + util::Serializer::Size(std::string(GetKeyType())) +
         util::Serializer::Size(WriteParams(params.get()));
}

const char* OpenSSLParams::Type() const { return TYPE; }

util::ui16 OpenSSLParams::Version() const { return VERSION; }

void OpenSSLParams::_Read(const TextHeader& header, const util::JSON::Object& object) {
  Serializable::Read(header, object);
  const std::string hex = StringMember(object, "Params");
  // If ReadParams throws, the assignment does not happen and the former parameters stay, though
  // the base part has been read by then.
  params =
      ReadParams(StringMember(object, "ParamsType"), util::SecureString(hex.data(), hex.size()));
}

void OpenSSLParams::_Read(const TextHeader& header, const pugi::xml_node& node) {
  Serializable::Read(header, node);
  // pugixml gives an empty text for a missing attribute. Without ParamsType the type check in
  // ReadParams throws, and without Params its check for empty hex does.
  params = ReadParams(node.attribute("ParamsType").value(),
                      util::SecureString(node.attribute("Params").value()));
}

void OpenSSLParams::_Read(const BinHeader& header, util::Serializer& serializer) {
  Serializable::Read(header, serializer);
  std::string type;
  util::SecureString hex;
  // The binary form has no member names, so the order must be that of Write: type first, then hex.
  serializer >> type >> hex;
  params = ReadParams(type, hex);
}

void OpenSSLParams::_Swap(OpenSSLParams& other) noexcept {
  _SwapBase(other);
  params.swap(other.params);
}

void OpenSSLParams::Write(util::JSON::Object& object) const {
  Params::Write(object);
  // The two member names here must match those that the JSON _Read looks up.
  object.Add("ParamsType", std::string(GetKeyType()));
  const util::SecureString hex = WriteParams(params.get());
  object.Add("Params", std::string(hex.data(), hex.size()));
}

void OpenSSLParams::Write(pugi::xml_node& node) const {
  Params::Write(node);
  node.append_attribute("ParamsType").set_value(GetKeyType());
  node.append_attribute("Params").set_value(WriteParams(params.get()).c_str());
}

void OpenSSLParams::Write(util::Serializer& serializer) const {
  Params::Write(serializer);
  serializer << std::string(GetKeyType()) << WriteParams(params.get());
}

void OpenSSLParams::StaticInit() { RegisterType<OpenSSLParams>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
