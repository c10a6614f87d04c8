#pragma once
// X25519Params: the parameters of an X25519 key-agreement key: no data of its own (its forms are
// the identifier, name and description, stored as "X25519Params" version 1); CreateKey makes a new
// private X25519AsymmetricKey from fresh random bytes. Objects live in a secure page heap. Not
// locked; CreateKey may run on several threads.

#include <cstddef>
#include <string>

#include "ostrel/crypto/Params.h"
#include "ostrel/util/Heap.h"

namespace ostrel {
namespace crypto {

class X25519Params : public Params {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<X25519Params>;

  OSTREL_UTIL_DECLARE_HEAP(X25519Params, 16)

  X25519Params(const ID& id_, std::string name_, std::string description_);

  // KeyType::X25519, the constant the made keys report.
  const char* GetKeyType() const override;
  AsymmetricKey::SharedPtr CreateKey(const ID& id_, const std::string& name_,
                                     const std::string& description_) const override;

  const char* Type() const override;
  util::ui16 Version() const override;

  // Registers "X25519Params" once per process.
  static void StaticInit();

 private:
  friend class util::Serializable;
  // A fresh identifier and empty texts, for the readers.
  X25519Params();
};

}  // namespace crypto
}  // namespace ostrel
