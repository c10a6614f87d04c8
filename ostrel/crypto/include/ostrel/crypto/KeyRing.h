#pragma once
// KeyRing: the keys of one party under one cipher suite, each filed under its own ID: key
// exchange parameters and keys, authenticator parameters and keys, cipher keys, MAC keys, any
// crypto object as user data, and sub-rings, which make the rings a tree (a ring never
// contains itself). The rings a ring files, as sub-rings or as user data, nest at most
// MAX_DEPTH levels deep in every tree they are part of. From its keys it builds cached
// authenticators, ciphers and MACs and starts or answers key exchanges. Lookups with
// `recursive` search this ring first, then each sub-ring depth first in ID order. Stored as
// "KeyRing" version 1: the identity, the suite and the eight maps, each item framed with its
// type and version; saved to files enciphered, or in the clear only on request. No lock of its
// own: one thread at a time uses a ring and the rings it is part of or holds (the getters fill
// caches); handed-out objects may cross threads.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/crypto/MAC.h"
#include "ostrel/crypto/Params.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Heap.h"

namespace ostrel {
namespace crypto {

class KeyRing : public Serializable {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<KeyRing>;
  OSTREL_UTIL_DECLARE_HEAP(KeyRing, 16)

  // The deepest nesting of rings in a tree and in a form (a top-level ring is depth 1).
  static constexpr std::size_t MAX_DEPTH = 32;

  // A caller's test that picks an item in the get-by-test operations.
  template <typename T>
  class ItemTest {
   public:
    virtual ~ItemTest() = default;
    virtual bool Test(const T& item) const = 0;
  };

  template <typename T>
  using Map = std::map<ID, util::RefCounted::SharedPtr<T>>;

  // An empty ring under a suite.
  KeyRing(const CipherSuite& cipherSuite_, const ID& id_, std::string name_,
          std::string description_);
  ~KeyRing() override;

  const CipherSuite& GetCipherSuite() const { return cipherSuite; }

  // Add: files the item under its Id and returns true; false (nothing changed, the ready
  // object ignored) when the Id is already filed. A null item or one the suite refuses throws
  // Exception 87. A ready object whose Id is already cached throws -1 "Unable to add an
  // Authenticator: %s." (a Cipher, a MAC), the key staying filed. AddSubring, and AddUserData
  // for a ring, also refuse (Exception 87) a ring that is this ring or holds it, and one whose
  // rings would then lie deeper than MAX_DEPTH in a tree this ring is part of.
  // Get, Drop and Clear: this ring, then with `recursive` the sub-rings (Clear: all of them).
  bool AddKeyExchangeParams(Params::SharedPtr params);
  Params::SharedPtr GetKeyExchangeParams(const ID& id_, bool recursive);
  Params::SharedPtr GetKeyExchangeParams(const ItemTest<Params>& test, bool recursive);
  bool DropKeyExchangeParams(const ID& id_, bool recursive);
  void ClearKeyExchangeParams(bool recursive);

  bool AddKeyExchangeKey(AsymmetricKey::SharedPtr key);
  AsymmetricKey::SharedPtr GetKeyExchangeKey(const ID& id_, bool recursive);
  AsymmetricKey::SharedPtr GetKeyExchangeKey(const ItemTest<AsymmetricKey>& test, bool recursive);
  bool DropKeyExchangeKey(const ID& id_, bool recursive);
  void ClearKeyExchangeKeys(bool recursive);

  bool AddAuthenticatorParams(Params::SharedPtr params);
  Params::SharedPtr GetAuthenticatorParams(const ID& id_, bool recursive);
  Params::SharedPtr GetAuthenticatorParams(const ItemTest<Params>& test, bool recursive);
  bool DropAuthenticatorParams(const ID& id_, bool recursive);
  void ClearAuthenticatorParams(bool recursive);

  bool AddAuthenticatorKey(AsymmetricKey::SharedPtr key,
                           Authenticator::SharedPtr authenticator = {});
  AsymmetricKey::SharedPtr GetAuthenticatorKey(const ID& id_, bool recursive);
  AsymmetricKey::SharedPtr GetAuthenticatorKey(const ItemTest<AsymmetricKey>& test, bool recursive);
  bool DropAuthenticatorKey(const ID& id_, bool recursive);
  void ClearAuthenticatorKeys(bool recursive);

  bool AddCipherKey(SymmetricKey::SharedPtr key, Cipher::SharedPtr cipher = {});
  SymmetricKey::SharedPtr GetCipherKey(const ID& id_, bool recursive);
  SymmetricKey::SharedPtr GetCipherKey(const ItemTest<SymmetricKey>& test, bool recursive);
  bool DropCipherKey(const ID& id_, bool recursive);
  void ClearCipherKeys(bool recursive);

  bool AddMACKey(SymmetricKey::SharedPtr key, MAC::SharedPtr mac = {});
  SymmetricKey::SharedPtr GetMACKey(const ID& id_, bool recursive);
  SymmetricKey::SharedPtr GetMACKey(const ItemTest<SymmetricKey>& test, bool recursive);
  bool DropMACKey(const ID& id_, bool recursive);
  void ClearMACKeys(bool recursive);

  bool AddUserData(Serializable::SharedPtr data);
  Serializable::SharedPtr GetUserData(const ID& id_, bool recursive);
  Serializable::SharedPtr GetUserData(const ItemTest<Serializable>& test, bool recursive);
  bool DropUserData(const ID& id_, bool recursive);
  void ClearUserData(bool recursive);

  bool AddSubring(SharedPtr ring);
  SharedPtr GetSubring(const ID& id_, bool recursive);
  SharedPtr GetSubring(const ItemTest<KeyRing>& test, bool recursive);
  bool DropSubring(const ID& id_, bool recursive);
  void ClearSubrings();

  // Empties all twelve maps (caches and started exchanges included); keeps the suite and the
  // identity.
  void Clear();

  // The cached object of a key id, built by the suite (always an HMAC for MACs) and cached in
  // the ring holding the key on first use; null when no ring searched holds the key.
  Authenticator::SharedPtr GetAuthenticator(const ID& keyId, bool recursive);
  Cipher::SharedPtr GetCipher(const ID& keyId, bool recursive);
  MAC::SharedPtr GetMAC(const ID& keyId, bool recursive);
  // The cipher of a key of this ring chosen at random; null without cipher keys.
  Cipher::SharedPtr GetRandomCipher();
  // Key-exchange parameters of this ring chosen at random; null when there are none.
  Params::SharedPtr GetRandomKeyExchangeParams();

  // Starts an exchange as the initiator with the suite's cipher key length and digest, and
  // files it under its new id until GetKeyExchange collects it. DHE and ECDHE use the
  // parameters of paramsOrKeyId (ID::Empty: parameters of this ring chosen at random), RSA the
  // public key of paramsOrKeyId; both searched through the sub-rings. Throws -1 "Unable to get
  // params for id: %s", "Unable to get key for id: %s" (no key, or a private one) or "Unknown
  // key exchange type: %s"; the exchange's own errors pass through.
  KeyExchange::SharedPtr AddKeyExchange(const ID& paramsOrKeyId, std::size_t secretLength,
                                        const void* salt, std::size_t saltLength, std::size_t count,
                                        const ID& keyId, const std::string& keyName,
                                        const std::string& keyDescription, bool recursive);
  // The receiver's exchange for the initiator's parameters (not filed). Signed parameters must
  // verify with the public authenticator key of their SignatureKeyId: -1 "Unable to get public
  // key for id: %s", "Params failed signature validation: %s". RSA: -1 "Incorrect key exchange
  // parameters type: %s, expected RSAKeyExchange::RSAParams.", "Unable to get key for id: %s".
  // Null params throw Exception 87.
  KeyExchange::SharedPtr CreateKeyExchange(KeyExchange::Params::SharedPtr params, bool recursive);
  // Takes a started exchange out of the ring that filed it; null when none has the id.
  KeyExchange::SharedPtr GetKeyExchange(const ID& id_, bool recursive);

  // The forms. Readers refuse an item of the wrong kind for its map, a JSON container that is
  // not an array or an element that is not an object, and rings nested deeper than MAX_DEPTH
  // (counted from the top of the deepest tree the ring being read is part of), each with
  // Exception 87; a repeated Id in one map throws -1 "Unable to instert ...: %s" with the item's
  // Name. A failed Read leaves the ring as it was. A Read keeps a cached authenticator, cipher
  // or MAC only while the ring files a key of the same stored form under its Id. The binary
  // suite is taken as it stands; the text forms' "CipherSuite" must parse. What a tree holds is
  // within MAX_DEPTH, so the writers write only what the readers read.
  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  void Read(const TextHeader& header, const util::JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, util::Serializer& serializer) override;
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

  // Registers "KeyRing" once per process.
  static void StaticInit();

  // A file holding the framed big-endian binary form, enciphered by the cipher with the
  // associated data. Without a cipher the keys would lie in the clear: Save then throws
  // Exception 87 unless plaintext is true. The file (mode 0600) replaces the old one only once
  // complete. Paths go through the file layer (a drive path lies under the machine root). Load returns null when the file holds another registered type; file, cipher and
  // form errors pass through.
  void Save(const std::string& path, Cipher* cipher, const void* associatedData,
            std::size_t associatedDataLength, bool plaintext = false) const;
  static SharedPtr Load(const std::string& path, Cipher* cipher, const void* associatedData,
                        std::size_t associatedDataLength);

 private:
  friend class util::Serializable;
  // The generic steps of the item operations, and of the forms.
  struct Items;
  struct Forms;
  // An empty ring with a fresh Id and the empty suite, for the readers.
  KeyRing();

  // The rings a ring files (sub-rings, and rings filed as user data) know the rings that file
  // them, so that the depth of every tree they are part of is known.
  // item has just been filed in this ring (it is then linked) or is about to leave it; items
  // that are no rings are passed over.
  void _Adopt(Serializable& item);
  void _Release(Serializable& item) noexcept;
  // Levels from the top of the deepest tree this ring is part of down to this ring (1 when no
  // ring files it), and from this ring down to the deepest ring beneath it (1 when it files
  // none). Both walk level by level, without recursion.
  std::size_t _Depth() const;
  std::size_t _Height() const;
  // Whether ring may be filed here: it is neither this ring nor holds it, and its rings stay
  // within MAX_DEPTH.
  bool _Admits(const KeyRing& ring) const;
  // The rings this one files, which were filed by from, count this one instead.
  void _TakeOverLinks(const KeyRing* from) noexcept;
  // Exchanges the serialized content with another ring's, the links of the rings filed included.
  void _SwapSerialized(KeyRing& other) noexcept;

  CipherSuite cipherSuite;
  Map<Params> keyExchangeParams;
  Map<AsymmetricKey> keyExchangeKeys;
  Map<KeyExchange> keyExchanges;
  Map<Params> authenticatorParams;
  Map<AsymmetricKey> authenticatorKeys;
  Map<Authenticator> authenticators;
  Map<SymmetricKey> cipherKeys;
  Map<Cipher> ciphers;
  Map<SymmetricKey> macKeys;
  Map<MAC> macs;
  Map<Serializable> userDatas;
  Map<KeyRing> subRings;
  // The rings that file this one, once for each time they file it; not owned.
  std::vector<KeyRing*> parents;
};

}  // namespace crypto
}  // namespace ostrel
