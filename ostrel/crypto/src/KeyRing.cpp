/*
 * Keeps keys, parameters, user data and sub-rings in maps by ID and makes ciphers, MACs,
 * authenticators and key exchanges from them. The public methods are thin: each names a map and
 * hands it to a shared template in Items, which adds, finds, drops or clears, on request through
 * the whole tree of sub-rings. Built objects are cached beside the key they were built over, and a
 * cache entry goes when its key goes. Each filed ring also keeps raw links up to the rings that
 * file it; the check before filing follows these links, so every filing must set one and every
 * removal must take one back.
 */
#include "ostrel/crypto/KeyRing.h"

#include <algorithm>
#include <vector>

#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSAKeyExchange.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/RandomSource.h"

namespace ostrel {
namespace crypto {

template <typename T>
using Ptr = util::RefCounted::SharedPtr<T>;

// Shared bodies of the public methods. Maps are passed as pointers to members, not as references,
// so that a recursive call can pick the same map in each sub-ring it reaches.
struct KeyRing::Items {
  // The first non-null (or true) answer of here on this ring, then, with recursive, on each
  // sub-ring's tree in ID order.
  template <typename R, typename Here>
  static R Search(KeyRing& ring, bool recursive, const Here& here) {
    if (R found = here(ring)) return found;
    if (recursive) {
      // Rings filed as user data are not entered, although they count towards depth. The recursion
      // ends because _Admits keeps a ring from lying inside itself.
      for (auto& entry : ring.subRings) {
        if (R found = Search<R>(*entry.second, recursive, here)) return found;
      }
    }
    return R();
  }

  template <typename T>
  static Ptr<T> Find(const Map<T>& map, const ID& id) {
    // A lookup with find leaves the map as it is; operator[] would file a null entry for an
    // unknown ID, and the code here dereferences entries without a test.
    const auto found = map.find(id);
    return found != map.end() ? found->second : Ptr<T>();
  }

  template <typename T>
  static Ptr<T> Get(KeyRing& ring, Map<T> KeyRing::*map, const ID& id, bool recursive) {
    return Search<Ptr<T>>(ring, recursive, [&](KeyRing& r) { return Find(r.*map, id); });
  }

  template <typename T, typename Item>
  static Ptr<T> Get(KeyRing& ring, Map<T> KeyRing::*map, const ItemTest<Item>& test,
                    bool recursive) {
    // The test is tried on all items of one ring before any sub-ring is entered, so a match here
    // wins over one further down. Entries can be dereferenced because Add refuses null items.
    return Search<Ptr<T>>(ring, recursive, [&](KeyRing& r) {
      for (const auto& entry : r.*map) {
        if (test.Test(*entry.second)) return entry.second;
      }
      return Ptr<T>();
    });
  }

  // Takes every item out of a map of ring.
  template <typename T>
  static void Empty(KeyRing& ring, Map<T>& map) noexcept {
    // The links are taken back while the map still holds the items; after the clear a ring whose
    // last reference was here would be gone. Items that are not rings pass through _Release
    // unchanged.
    for (auto& entry : map) ring._Release(*entry.second);
    map.clear();
  }

  // Removes the id from the first ring in search order that holds it, with its cache entry.
  template <typename T, typename C = KeyExchange>
  static bool Drop(KeyRing& ring, Map<T> KeyRing::*map, const ID& id, bool recursive,
                   Map<C> KeyRing::*cache = nullptr) {
    // One call removes one item. When this ring and a sub-ring both hold the ID, the first call
    // takes it from this ring, and a recursive lookup then finds the one in the sub-ring.
    return Search<bool>(ring, recursive, [&](KeyRing& r) {
      const auto found = (r.*map).find(id);
      if (found == (r.*map).end()) return false;
      // Must come before the erase, which may destroy the item.
      r._Release(*found->second);
      (r.*map).erase(found);
      // Built looks into the cache before it looks for the key, so an entry left behind would
      // still be handed out after its key was dropped.
      if (cache != nullptr) (r.*cache).erase(id);
      return true;
    });
  }

  template <typename T, typename C = KeyExchange>
  static void Clear(KeyRing& ring, Map<T> KeyRing::*map, bool recursive,
                    Map<C> KeyRing::*cache = nullptr) {
    // Key map and cache are emptied together, for the same reason as in Drop. The sub-rings stay
    // filed and only lose their items of this kind; one reached by two paths is simply emptied
    // twice.
    Empty(ring, ring.*map);
    if (cache != nullptr) (ring.*cache).clear();
    if (recursive) {
      for (auto& entry : ring.subRings) Clear(*entry.second, map, recursive, cache);
    }
  }

  // Files object under id in a cache; -1 message (the id) when the id is there.
  template <typename C>
  static void Cache(Map<C>& cache, const ID& id, Ptr<C> object, const char* message) {
    // emplace never replaces, so an object already cached under the ID stays in place when this
    // throws.
    if (!cache.emplace(id, std::move(object)).second) {
      OSTREL_UTIL_THROW_MESSAGE(message, id.ToHexString().c_str());
    }
  }

  // Files item under its own ID and, if ready is given, caches that object for it. Returns false
  // when the ID is taken: the old item stays and ready is dropped. The caller works out fits
  // beforehand, since only it knows which check of the suite applies.
  template <typename T, typename C = KeyExchange>
  static bool Add(KeyRing& ring, Map<T> KeyRing::*map, Ptr<T> item, bool fits,
                  Map<C> KeyRing::*cache = nullptr, Ptr<C> ready = Ptr<C>(),
                  const char* message = nullptr) {
    OSTREL_CRYPTO_CHECK_ARGUMENT(item && fits);
    // Taken before the move, which leaves item empty; the ID is needed again for the cache.
    const ID id = item->GetID();
    const auto filed = (ring.*map).emplace(id, std::move(item));
    if (!filed.second) return false;
    // Adopting a ring appends to its list of parents, which can run out of memory. The entry is
    // then taken out again, so that no ring is filed without a link back.
    try {
      ring._Adopt(*filed.first->second);
    } catch (...) {
      (ring.*map).erase(filed.first);
      throw;
    }
    // Reached only for a newly filed key; without a ready object the first Get call builds one.
    if (ready) Cache(ring.*cache, id, std::move(ready), message);
    return true;
  }

  // Calls visit (KeyRing*) for each ring that ring files: its sub-rings, then the rings among
  // its user data.
  template <typename Visit>
  static void ForEachFiledRing(const KeyRing& ring, const Visit& visit) {
    for (const auto& entry : ring.subRings) visit(entry.second.Get());
    // User data may be any Serializable, so the rings among it are found by their dynamic type. A
    // ring filed in both maps is visited twice.
    for (const auto& entry : ring.userDatas) {
      if (auto* filed = dynamic_cast<KeyRing*>(entry.second.Get())) visit(filed);
    }
  }

  // The number of levels from start on, each level the rings next (ring, visit) gives for the
  // rings of the level before (each counted once). found tells whether sought was met.
  template <typename Next>
  static std::size_t Levels(const KeyRing& start, const Next& next, const KeyRing* sought,
                            bool& found) {
    // The result is the number of rings on the longest path from start. A ring may appear on
    // several levels: if A files B and C, and B files C, the levels are {A}, {B, C}, {C}, which
    // gives 3. The loop ends only because the links form no cycle.
    std::vector<const KeyRing*> level{&start};
    std::size_t levels = 0;
    found = false;
    while (!level.empty()) {
      ++levels;
      std::vector<const KeyRing*> following;
      for (const KeyRing* ring : level) {
        // The walk goes on after a match, since the caller also needs the full count. A null
        // sought matches no ring.
        found = found || ring == sought;
        next(*ring, [&following](const KeyRing* r) { following.push_back(r); });
      }
      // Sorting puts equal pointers side by side, as unique removes only neighbours. Without this,
      // rings shared by several others would multiply from level to level, doubling with each
      // diamond in the graph.
      std::sort(following.begin(), following.end());
      following.erase(std::unique(following.begin(), following.end()), following.end());
      level.swap(following);
    }
    return levels;
  }

  // Levels up through the rings that file start.
  static std::size_t Up(const KeyRing& start, const KeyRing* sought, bool& found) {
    // sought is also met when it is start itself, because start forms the first level.
    return Levels(
        start,
        [](const KeyRing& ring, const auto& visit) {
          for (const KeyRing* parent : ring.parents) visit(parent);
        },
        sought, found);
  }

  // The cached object of a key, built by build (ring, key) and cached in the key's ring.
  template <typename K, typename C, typename Build>
  static Ptr<C> Built(KeyRing& ring, const ID& id, bool recursive, Map<K> KeyRing::*keys,
                      Map<C> KeyRing::*cache, const char* message, const Build& build) {
    // Cache, key and suite are all those of the ring being searched. A key found in a sub-ring is
    // therefore built with that sub-ring's suite, not with the suite of the ring that was asked.
    return Search<Ptr<C>>(ring, recursive, [&](KeyRing& r) {
      if (Ptr<C> cached = Find(r.*cache, id)) return cached;
      const Ptr<K> key = Find(r.*keys, id);
      // A null answer sends the search on to the sub-rings.
      if (!key) return Ptr<C>();
      Ptr<C> made = build(r.cipherSuite, key);
      Cache(r.*cache, id, made, message);
      return made;
    });
  }

  // An entry of the map chosen at random: r mod n steps from the first; no draw for n < 2.
  template <typename T>
  static typename Map<T>::iterator Random(Map<T>& map) {
    // The map must not be empty, or the result is end(); both callers test for that first. With 3
    // entries and r = 7, 7 mod 3 = 1 step leads to the second entry.
    auto chosen = map.begin();
    if (map.size() > 1) {
      const util::ui64 r = util::RandomSource::Instance().Getui32();
      std::advance(chosen, static_cast<std::ptrdiff_t>(r % map.size()));
    }
    return chosen;
  }
};

namespace {

// The three messages serve both ways into a cache: a ready object handed in with its key, and one
// built on demand.
constexpr const char AUTHENTICATOR_CACHED[] = "Unable to add an Authenticator: %s.";
constexpr const char CIPHER_CACHED[] = "Unable to add a Cipher: %s.";
constexpr const char MAC_CACHED[] = "Unable to add a MAC: %s.";

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(KeyRing)

KeyRing::KeyRing() : Serializable(ID(), std::string(), std::string()) {}

KeyRing::KeyRing(const CipherSuite& cipherSuite_, const ID& id_, std::string name_,
                 std::string description_)
    : Serializable(id_, std::move(name_), std::move(description_)), cipherSuite(cipherSuite_) {}

// A filed ring may live on through other references, and its parents list would then point to a
// destroyed ring. The maps still exist here, as members are destroyed after this body. The other
// maps hold no rings and need no such step.
KeyRing::~KeyRing() {
  for (auto& entry : subRings) _Release(*entry.second);
  for (auto& entry : userDatas) _Release(*entry.second);
}

bool KeyRing::AddKeyExchangeParams(Params::SharedPtr params) {
  // Worked out in a statement of its own: inside the call below, the order of evaluation against
  // the move of params would be open. The null test comes first, so a null pointer is never
  // dereferenced and Add refuses it.
  const bool fits = params && cipherSuite.VerifyKeyExchangeParams(*params);
  return Items::Add(*this, &KeyRing::keyExchangeParams, std::move(params), fits);
}
Params::SharedPtr KeyRing::GetKeyExchangeParams(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::keyExchangeParams, id_, recursive);
}
Params::SharedPtr KeyRing::GetKeyExchangeParams(const ItemTest<Params>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::keyExchangeParams, test, recursive);
}
bool KeyRing::DropKeyExchangeParams(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::keyExchangeParams, id_, recursive);
}
// Exchanges already started stay in keyExchanges; this and ClearKeyExchangeKeys pass no cache to
// empty.
void KeyRing::ClearKeyExchangeParams(bool recursive) {
  Items::Clear(*this, &KeyRing::keyExchangeParams, recursive);
}

bool KeyRing::AddKeyExchangeKey(AsymmetricKey::SharedPtr key) {
  const bool fits = key && cipherSuite.VerifyKeyExchangeKey(*key);
  return Items::Add(*this, &KeyRing::keyExchangeKeys, std::move(key), fits);
}
AsymmetricKey::SharedPtr KeyRing::GetKeyExchangeKey(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::keyExchangeKeys, id_, recursive);
}
AsymmetricKey::SharedPtr KeyRing::GetKeyExchangeKey(const ItemTest<AsymmetricKey>& test,
                                                    bool recursive) {
  return Items::Get(*this, &KeyRing::keyExchangeKeys, test, recursive);
}
bool KeyRing::DropKeyExchangeKey(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::keyExchangeKeys, id_, recursive);
}
void KeyRing::ClearKeyExchangeKeys(bool recursive) {
  Items::Clear(*this, &KeyRing::keyExchangeKeys, recursive);
}

bool KeyRing::AddAuthenticatorParams(Params::SharedPtr params) {
  const bool fits = params && cipherSuite.VerifyAuthenticatorParams(*params);
  return Items::Add(*this, &KeyRing::authenticatorParams, std::move(params), fits);
}
Params::SharedPtr KeyRing::GetAuthenticatorParams(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::authenticatorParams, id_, recursive);
}
Params::SharedPtr KeyRing::GetAuthenticatorParams(const ItemTest<Params>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::authenticatorParams, test, recursive);
}
bool KeyRing::DropAuthenticatorParams(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::authenticatorParams, id_, recursive);
}
void KeyRing::ClearAuthenticatorParams(bool recursive) {
  Items::Clear(*this, &KeyRing::authenticatorParams, recursive);
}

// authenticator may be null; GetAuthenticator then builds one on first use. If the key's ID is
// already filed, the result is false and the given authenticator is not kept.
bool KeyRing::AddAuthenticatorKey(AsymmetricKey::SharedPtr key,
                                  Authenticator::SharedPtr authenticator) {
  const bool fits = key && cipherSuite.VerifyAuthenticatorKey(*key);
  return Items::Add(*this, &KeyRing::authenticatorKeys, std::move(key), fits,
                    &KeyRing::authenticators, std::move(authenticator), AUTHENTICATOR_CACHED);
}
AsymmetricKey::SharedPtr KeyRing::GetAuthenticatorKey(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::authenticatorKeys, id_, recursive);
}
AsymmetricKey::SharedPtr KeyRing::GetAuthenticatorKey(const ItemTest<AsymmetricKey>& test,
                                                      bool recursive) {
  return Items::Get(*this, &KeyRing::authenticatorKeys, test, recursive);
}
bool KeyRing::DropAuthenticatorKey(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::authenticatorKeys, id_, recursive, &KeyRing::authenticators);
}
void KeyRing::ClearAuthenticatorKeys(bool recursive) {
  Items::Clear(*this, &KeyRing::authenticatorKeys, recursive, &KeyRing::authenticators);
}

// As with authenticators, a null cipher is left for GetCipher to build.
bool KeyRing::AddCipherKey(SymmetricKey::SharedPtr key, Cipher::SharedPtr cipher) {
  const bool fits = key && cipherSuite.VerifyCipherKey(*key);
  return Items::Add(*this, &KeyRing::cipherKeys, std::move(key), fits, &KeyRing::ciphers,
                    std::move(cipher), CIPHER_CACHED);
}
SymmetricKey::SharedPtr KeyRing::GetCipherKey(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::cipherKeys, id_, recursive);
}
SymmetricKey::SharedPtr KeyRing::GetCipherKey(const ItemTest<SymmetricKey>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::cipherKeys, test, recursive);
}
bool KeyRing::DropCipherKey(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::cipherKeys, id_, recursive, &KeyRing::ciphers);
}
void KeyRing::ClearCipherKeys(bool recursive) {
  Items::Clear(*this, &KeyRing::cipherKeys, recursive, &KeyRing::ciphers);
}

bool KeyRing::AddMACKey(SymmetricKey::SharedPtr key, MAC::SharedPtr mac) {
  const bool fits = key && cipherSuite.VerifyMACKey(*key, true);
  return Items::Add(*this, &KeyRing::macKeys, std::move(key), fits, &KeyRing::macs, std::move(mac),
                    MAC_CACHED);
}
SymmetricKey::SharedPtr KeyRing::GetMACKey(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::macKeys, id_, recursive);
}
SymmetricKey::SharedPtr KeyRing::GetMACKey(const ItemTest<SymmetricKey>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::macKeys, test, recursive);
}
bool KeyRing::DropMACKey(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::macKeys, id_, recursive, &KeyRing::macs);
}
void KeyRing::ClearMACKeys(bool recursive) {
  Items::Clear(*this, &KeyRing::macKeys, recursive, &KeyRing::macs);
}

bool KeyRing::AddUserData(Serializable::SharedPtr data) {
  // A ring filed as user data must pass the same test as a sub-ring, because _Height and the
  // parent links count both kinds. For null data the cast gives null and the test of data below
  // fails.
  const auto* ring = dynamic_cast<const KeyRing*>(data.Get());
  const bool fits = data && (ring == nullptr || _Admits(*ring));
  return Items::Add(*this, &KeyRing::userDatas, std::move(data), fits);
}
Serializable::SharedPtr KeyRing::GetUserData(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::userDatas, id_, recursive);
}
Serializable::SharedPtr KeyRing::GetUserData(const ItemTest<Serializable>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::userDatas, test, recursive);
}
bool KeyRing::DropUserData(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::userDatas, id_, recursive);
}
void KeyRing::ClearUserData(bool recursive) { Items::Clear(*this, &KeyRing::userDatas, recursive); }

bool KeyRing::AddSubring(SharedPtr ring) {
  // Adding a ring to itself, or to a ring somewhere below it, fails here and is refused as a bad
  // argument, not answered with false.
  const bool fits = ring && _Admits(*ring);
  return Items::Add(*this, &KeyRing::subRings, std::move(ring), fits);
}
KeyRing::SharedPtr KeyRing::GetSubring(const ID& id_, bool recursive) {
  return Items::Get(*this, &KeyRing::subRings, id_, recursive);
}
KeyRing::SharedPtr KeyRing::GetSubring(const ItemTest<KeyRing>& test, bool recursive) {
  return Items::Get(*this, &KeyRing::subRings, test, recursive);
}
bool KeyRing::DropSubring(const ID& id_, bool recursive) {
  return Items::Drop(*this, &KeyRing::subRings, id_, recursive);
}
// Only unlinks the direct sub-rings. One that is still referenced elsewhere keeps its own content
// and sub-rings.
void KeyRing::ClearSubrings() { Items::Empty(*this, subRings); }

// One link is added per filing, so a ring filed here both as sub-ring and as user data lists this
// ring twice. The links are raw pointers and keep no parent alive.
void KeyRing::_Adopt(Serializable& item) {
  if (auto* ring = dynamic_cast<KeyRing*>(&item)) ring->parents.push_back(this);
}

void KeyRing::_Release(Serializable& item) noexcept {
  auto* ring = dynamic_cast<KeyRing*>(&item);
  if (ring == nullptr) return;
  const auto link = std::find(ring->parents.begin(), ring->parents.end(), this);
  // Erases a single link, matching the single filing that ends; a second filing in this ring keeps
  // its own.
  if (link != ring->parents.end()) ring->parents.erase(link);
}

// Used after two rings have swapped their maps, once from each side. Links are overwritten in
// place, one per filing, so nothing is allocated. For a ring filed in both A and B, the links [A,
// B] become [A, A] after A's call and [B, A] after B's, so each still appears once.
void KeyRing::_TakeOverLinks(const KeyRing* from) noexcept {
  Items::ForEachFiledRing(*this, [&](KeyRing* ring) {
    const auto link = std::find(ring->parents.begin(), ring->parents.end(), from);
    if (link != ring->parents.end()) *link = this;
  });
}

// 1 for a ring filed nowhere, otherwise the length of the longest chain of parents with this ring
// included.
std::size_t KeyRing::_Depth() const {
  bool found = false;
  return Items::Up(*this, nullptr, found);
}

// 1 for a ring that files no other ring; rings among the user data count like sub-rings.
std::size_t KeyRing::_Height() const {
  bool found = false;
  return Items::Levels(
      *this, [](const KeyRing& ring, const auto& visit) { Items::ForEachFiledRing(ring, visit); },
      nullptr, found);
}

bool KeyRing::_Admits(const KeyRing& ring) const {
  // A ring inside itself would make every recursive operation and every form endless.
  bool holdsThis = false;
  // Walks upwards from this ring: meeting the new ring there means that it already holds this one,
  // or is this one.
  const std::size_t depth = Items::Up(*this, &ring, holdsThis);
  // The sum is the longest path through the new link, as depth counts this ring and _Height the
  // new one. A ring with one parent (depth 2) that takes in a ring of height 3 makes a path of 5,
  // which may not exceed MAX_DEPTH.
  return !holdsThis && depth + ring._Height() <= MAX_DEPTH;
}

void KeyRing::Clear() {
  // These maps hold no rings and can be cleared directly, but the last two need Empty to take back
  // the parent links. Name, ID and suite stay, and sub-rings held elsewhere keep their content.
  keyExchangeParams.clear();
  keyExchangeKeys.clear();
  keyExchanges.clear();
  authenticatorParams.clear();
  authenticatorKeys.clear();
  authenticators.clear();
  cipherKeys.clear();
  ciphers.clear();
  macKeys.clear();
  macs.clear();
  Items::Empty(*this, userDatas);
  Items::Empty(*this, subRings);
}

// May file the built object in a cache, so even this getter changes the ring that holds the key.
// Null when no searched ring has the key.
Authenticator::SharedPtr KeyRing::GetAuthenticator(const ID& keyId, bool recursive) {
  return Items::Built(*this, keyId, recursive, &KeyRing::authenticatorKeys,
                      &KeyRing::authenticators, AUTHENTICATOR_CACHED,
                      [](const CipherSuite& suite, const AsymmetricKey::SharedPtr& key) {
                        return suite.GetAuthenticator(key);
                      });
}

Cipher::SharedPtr KeyRing::GetCipher(const ID& keyId, bool recursive) {
  return Items::Built(*this, keyId, recursive, &KeyRing::cipherKeys, &KeyRing::ciphers,
                      CIPHER_CACHED,
                      [](const CipherSuite& suite, const SymmetricKey::SharedPtr& key) {
                        return suite.GetCipher(key);
                      });
}

MAC::SharedPtr KeyRing::GetMAC(const ID& keyId, bool recursive) {
  return Items::Built(*this, keyId, recursive, &KeyRing::macKeys, &KeyRing::macs, MAC_CACHED,
                      [](const CipherSuite& suite, const SymmetricKey::SharedPtr& key) {
                        return suite.GetHMAC(key);
                      });
}

Cipher::SharedPtr KeyRing::GetRandomCipher() {
  if (cipherKeys.empty()) return Cipher::SharedPtr();
  // The ID comes from this ring's own keys, so the search need not go into sub-rings.
  return GetCipher(Items::Random(cipherKeys)->first, false);
}

// Draws from this ring alone, whatever its sub-rings hold.
Params::SharedPtr KeyRing::GetRandomKeyExchangeParams() {
  if (keyExchangeParams.empty()) return Params::SharedPtr();
  return Items::Random(keyExchangeParams)->second;
}

// Starts an exchange and files it in this ring until GetKeyExchange takes it out. The suite
// decides what the first ID means: parameters for ECDHE and DHE, a key for RSA. secretLength is
// used by RSA only.
KeyExchange::SharedPtr KeyRing::AddKeyExchange(const ID& paramsOrKeyId, std::size_t secretLength,
                                               const void* salt, std::size_t saltLength,
                                               std::size_t count, const ID& keyId,
                                               const std::string& keyName,
                                               const std::string& keyDescription, bool) {
  const std::string& kind = cipherSuite.keyExchange;
  KeyExchange::SharedPtr exchange;
  if (kind == "ECDHE" || kind == "DHE") {
    // The empty ID asks for random parameters from this ring; any other ID is looked up through
    // the sub-rings too.
    const Params::SharedPtr params =
        TimeInsensitiveCompare(paramsOrKeyId.data, ID::Empty.data, ID::SIZE)
            ? GetRandomKeyExchangeParams()
            : GetKeyExchangeParams(paramsOrKeyId, true);
    // Also reached with the empty ID when this ring has no parameters to draw from.
    if (!params) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get params for id: %s",
                                paramsOrKeyId.ToHexString().c_str());
    }
    exchange = KeyExchange::SharedPtr(
        new DHEKeyExchange(ID(), params, salt, saltLength,
                           GetCipherKeyLength(CipherSuite::GetOpenSSLCipher(cipherSuite.cipher)),
                           CipherSuite::GetOpenSSLMessageDigest(cipherSuite.messageDigest), count,
                           keyId, keyName, keyDescription));
  } else if (kind == "RSA") {
    const AsymmetricKey::SharedPtr key = GetKeyExchangeKey(paramsOrKeyId, true);
    // This side works with the other party's public key, so a private key is refused with the same
    // message as a missing one.
    if (!key || key->IsPrivate()) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get key for id: %s",
                                paramsOrKeyId.ToHexString().c_str());
    }
    exchange = KeyExchange::SharedPtr(
        new RSAKeyExchange(ID(), key, secretLength, salt, saltLength,
                           GetCipherKeyLength(CipherSuite::GetOpenSSLCipher(cipherSuite.cipher)),
                           CipherSuite::GetOpenSSLMessageDigest(cipherSuite.messageDigest), count,
                           keyId, keyName, keyDescription));
  } else {
    OSTREL_UTIL_THROW_MESSAGE("Unknown key exchange type: %s", kind.c_str());
  }
  // The ring and the caller share the one object. On a repeated ID the exchange filed earlier
  // stays.
  if (!keyExchanges.emplace(exchange->GetID(), exchange).second) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to add a KeyExchange: %s.",
                              exchange->GetID().ToHexString().c_str());
  }
  return exchange;
}

// Answers parameters received from the other party. The new exchange goes to the caller only and
// is not filed in keyExchanges.
KeyExchange::SharedPtr KeyRing::CreateKeyExchange(KeyExchange::Params::SharedPtr params,
                                                  bool recursive) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(params);
  // Runs before the parameters are used for anything else. Parameters without a signature go
  // straight on to the exchange.
  if (!params->GetSignature().empty()) {
    const AsymmetricKey::SharedPtr key =
        GetAuthenticatorKey(params->GetSignatureKeyId(), recursive);
    if (!key || key->IsPrivate()) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get public key for id: %s",
                                params->GetSignatureKeyId().ToHexString().c_str());
    }
    // The digest is the one named in the parameters, which may differ from that of this ring's
    // suite.
    const MessageDigest::SharedPtr digest(new MessageDigest(
        CipherSuite::GetOpenSSLMessageDigest(params->GetSignatureMessageDigestName())));
    if (!params->ValidateSignature(key, digest)) {
      OSTREL_UTIL_THROW_MESSAGE("Params failed signature validation: %s",
                                params->GetID().ToHexString().c_str());
    }
  }
  const std::string& kind = cipherSuite.keyExchange;
  if (kind == "ECDHE" || kind == "DHE") {
    return KeyExchange::SharedPtr(new DHEKeyExchange(params));
  }
  if (kind == "RSA") {
    // The suite says RSA, but the parameters may be of another type; the cast finds that out
    // before their key ID is read.
    const auto* rsaParams = dynamic_cast<const RSAKeyExchange::RSAParams*>(params.Get());
    if (rsaParams == nullptr) {
      OSTREL_UTIL_THROW_MESSAGE(
          "Incorrect key exchange parameters type: %s, expected RSAKeyExchange::RSAParams.",
          params->Type());
    }
    const AsymmetricKey::SharedPtr key = GetKeyExchangeKey(rsaParams->GetKeyId(), recursive);
    if (!key) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get key for id: %s",
                                rsaParams->GetKeyId().ToHexString().c_str());
    }
    return KeyExchange::SharedPtr(new RSAKeyExchange(key, params));
  }
  OSTREL_UTIL_THROW_MESSAGE("Unknown key exchange type: %s", kind.c_str());
}

// Hands out an exchange once: it leaves the ring that held it, so a second call with the same ID
// gives null unless another searched ring files it too.
KeyExchange::SharedPtr KeyRing::GetKeyExchange(const ID& id_, bool recursive) {
  return Items::Search<KeyExchange::SharedPtr>(*this, recursive, [&](KeyRing& r) {
    const auto found = r.keyExchanges.find(id_);
    if (found == r.keyExchanges.end()) return KeyExchange::SharedPtr();
    // Copied before the erase, which destroys the map's own pointer.
    KeyExchange::SharedPtr exchange = found->second;
    r.keyExchanges.erase(found);
    return exchange;
  });
}

}  // namespace crypto
}  // namespace ostrel
