// Key-exchange parameters received from a peer ("DHEKeyExchange::DHEParams",
// "RSAKeyExchange::RSAParams"), in the forms of serializable_forms.h. What reads must write
// back, and X25519 settings must give a receiver that derives against them: every input ends in
// that or in an Exception.

#include <cstddef>
#include <cstdint>

#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/Exception.h"
#include "serializable_forms.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const util::Serializable::SharedPtr object = ReadAndWriteBack(data, size);
    if (!object) return 0;
    auto* dhe = dynamic_cast<crypto::DHEKeyExchange::DHEParams*>(object.Get());
    // Only the curve whose key pairs cost microseconds: DH and EC groups from the input would
    // make each run slow without reaching more of the reader.
    if (dhe != nullptr && dhe->GetParams()->GetKeyType() == crypto::KeyType::X25519) {
      const crypto::KeyExchange::Params::SharedPtr params(dhe);
      crypto::DHEKeyExchange receiver(params);
      receiver.DeriveSharedSymmetricKey(params);
    }
  } catch (const util::Exception&) {
  }
  return 0;
}
