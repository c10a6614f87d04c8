#pragma once
// OpenSSLParams: DH, DSA or EC domain parameters held by OpenSSL, from which new key pairs are
// made. Stored as "OpenSSLParams" version 1: after the identifier, name and description, the
// type text ("DH", "DSA", "EC") and the parameters' DER (PKCS #3 DHparams, DSAparams or
// ECPKParameters) as lower-case hexadecimal: binary two SizeT texts, XML attributes and JSON
// members "ParamsType" and "Params". Also read from and saved as PEM files ("DH PARAMETERS",
// "DSA PARAMETERS", "EC PARAMETERS") through the file layer (a drive path lies under the
// machine root). Objects live in a secure page heap. Not locked: CreateKey
// only reads and may run on several threads; Read is the holder's business.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/crypto/Params.h"
#include "ostrel/util/Heap.h"

namespace ostrel {
namespace crypto {

class OpenSSLParams : public ReadsReplacing<OpenSSLParams, Params> {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<OpenSSLParams>;

  OSTREL_UTIL_DECLARE_HEAP(OpenSSLParams, 16)

  // Takes the parameters over. An empty pointer throws Exception 87; a type other than DH,
  // DSA, EC throws -1 "Invalid parameters type %s." (the type's name, "unknown" for others).
  OpenSSLParams(EVP_PKEYPtr params_, const ID& id_, std::string name_, std::string description_);

  EVP_PKEY* GetParams() const { return params.get(); }

  // KeyType::DH, KeyType::DSA or KeyType::EC.
  const char* GetKeyType() const override;
  // A fresh private OpenSSLAsymmetricKey of these parameters; OpenSSL failures throw.
  AsymmetricKey::SharedPtr CreateKey(const ID& id_, const std::string& name_,
                                     const std::string& description_) const override;

  // Parameters from a PEM file holding the block of type (EVP_PKEY_DH 28, EVP_PKEY_DSA 116,
  // EVP_PKEY_EC 408; another throws -1 "Invalid parameters type %d." before the file is
  // opened). A file that cannot be read throws the file layer's error, a missing block the
  // OpenSSL error. The callback is never asked: parameter blocks are not encrypted.
  static Params::SharedPtr LoadFromFile(const std::string& path, int type,
                                        PasswordCallback callback, void* userData, const ID& id_,
                                        const std::string& name_, const std::string& description_);
  // Writes the parameters as a PEM file of mode 0600, replacing the file only once complete.
  void Save(const std::string& path) const;

  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  // Read (from ReadsReplacing): a type text other than "DH", "DSA", "EC" (exact) throws -1 "Invalid
  // parameters type %s."; an empty or odd-length hex text Exception 87; a non-digit -1 "hexBuffer
  // is not a hex encoded buffer."; DER that does not decode as the type the OpenSSL error; a JSON
  // member of another kind -1 "Value type %s is not %s.". A failed Read leaves the object as it
  // was.
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

  // Registers "OpenSSLParams" once per process.
  static void StaticInit();

 private:
  friend class util::Serializable;
  friend class ReadsReplacing<OpenSSLParams, Params>;
  // No parameters yet, a fresh identifier, for the readers.
  OpenSSLParams();

  void _Read(const TextHeader& header, const util::JSON::Object& object);
  void _Read(const TextHeader& header, const pugi::xml_node& node);
  void _Read(const BinHeader& header, util::Serializer& serializer);
  void _Swap(OpenSSLParams& other) noexcept;

  EVP_PKEYPtr params;
};

}  // namespace crypto
}  // namespace ostrel
