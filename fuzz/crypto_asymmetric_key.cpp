// Stored asymmetric keys and key parameters from outside (OpenSSL keys and parameters, Ed25519
// and X25519 keys and parameters), in the forms of serializable_forms.h. What reads must also
// write back and give its public key: every input ends in that or in an Exception.

#include <cstddef>
#include <cstdint>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/Params.h"
#include "ostrel/util/Exception.h"
#include "serializable_forms.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const util::Serializable::SharedPtr object = ReadAndWriteBack(data, size);
    if (!object) return 0;
    if (const auto* key = dynamic_cast<const crypto::AsymmetricKey*>(object.Get())) {
      key->GetPublicKey(crypto::ID(), "", "");
    }
  } catch (const util::Exception&) {
  }
  return 0;
}
