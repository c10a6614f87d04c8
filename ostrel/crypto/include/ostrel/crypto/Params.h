#pragma once
// Params: parameters from which new key pairs are made (DH, DSA and EC domain parameters, and
// the Ed25519 and X25519 curves). Its forms are exactly those of crypto::Serializable; the
// concrete classes add theirs. Not locked: CreateKey only reads the object and may run on
// several threads; Read is the holder's business.

#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Serializable.h"

namespace ostrel {
namespace crypto {

class Params : public Serializable {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Params>;

  Params(const ID& id_, std::string name_, std::string description_);

  // The shared key-type constant of the keys these parameters make.
  virtual const char* GetKeyType() const = 0;
  // A fresh private key pair carrying the given identity, name and description.
  virtual AsymmetricKey::SharedPtr CreateKey(const ID& id_, const std::string& name_,
                                             const std::string& description_) const = 0;

  // The three base fields; a failed Read leaves them as they were.
  void Read(const TextHeader& header, const util::JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, util::Serializer& serializer) override;

 private:
  template <typename Header, typename Form>
  void _ReadBase(const Header& header, Form& form);
};

}  // namespace crypto
}  // namespace ostrel
