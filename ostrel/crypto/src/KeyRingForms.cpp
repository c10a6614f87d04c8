#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>

#include "KeyFile.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "KeyRing";
constexpr util::ui16 VERSION = 1;

// How each of the eight maps appears in the forms.
struct MapForm {
  const char* container;  // XML element and JSON member
  const char* item;       // XML element of one item
  const char* repeated;   // message when an Id repeats (the item's Name)
};

constexpr MapForm KEY_EXCHANGE_PARAMS{"KeyExchangeParams", "KeyExchangeParam",
                                      "Unable to instert KeyExchange params: %s"};
constexpr MapForm KEY_EXCHANGE_KEYS{"KeyExchangeKeys", "KeyExchangeKey",
                                    "Unable to instert KeyExchange key: %s"};
constexpr MapForm AUTHENTICATOR_PARAMS{"AuthenticatorParams", "AuthenticatorParam",
                                       "Unable to instert Authenticator params: %s"};
constexpr MapForm AUTHENTICATOR_KEYS{"AuthenticatorKeys", "AuthenticatorKey",
                                     "Unable to instert Authenticator key: %s"};
constexpr MapForm CIPHER_KEYS{"CipherKeys", "CipherKey", "Unable to instert Cipher key: %s"};
constexpr MapForm MAC_KEYS{"MACKeys", "MACKey", "Unable to instert MAC key: %s"};
constexpr MapForm USER_DATAS{"UserDatas", "UserData", "Unable to instert user data: %s"};
constexpr MapForm SUB_RINGS{"SubRings", "SubRing", "Unable to instert subring: %s"};

// The depth of the ring being read on this thread; a form nesting deeper than
// KeyRing::MAX_DEPTH is refused before it can exhaust the stack.
thread_local std::size_t readDepth = 0;

class DepthGuard {
 public:
  // depth: where the ring lies in the deepest tree it is already part of (1 for none).
  explicit DepthGuard(std::size_t depth) : outer(readDepth) {
    const std::size_t here = std::max(outer + 1, depth);
    OSTREL_CRYPTO_CHECK_ARGUMENT(here <= KeyRing::MAX_DEPTH);
    readDepth = here;
  }
  ~DepthGuard() { readDepth = outer; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  const std::size_t outer;
};

// Whether two items have the same binary form; false also when either cannot be written (no
// memory, a key without a stored form): what cannot be compared counts as changed.
bool SameForm(const util::Serializable& a, const util::Serializable& b) noexcept {
  try {
    const std::size_t size = a.GetSize();
    if (b.GetSize() != size) return false;
    util::SecureBuffer first(util::BigEndian, size);
    util::SecureBuffer second(util::BigEndian, size);
    first << a;
    second << b;
    return first.GetUnreadCount() == second.GetUnreadCount() &&
           TimeInsensitiveCompare(first.data + first.readOffset, second.data + second.readOffset,
                                  first.GetUnreadCount());
  } catch (...) {
    return false;
  }
}

}  // namespace

struct KeyRing::Forms {
  // Calls visit (map, form) for the eight maps in their stored order.
  template <typename Ring, typename Visit>
  static void ForEachMap(Ring& ring, const Visit& visit) {
    visit(ring.keyExchangeParams, KEY_EXCHANGE_PARAMS);
    visit(ring.keyExchangeKeys, KEY_EXCHANGE_KEYS);
    visit(ring.authenticatorParams, AUTHENTICATOR_PARAMS);
    visit(ring.authenticatorKeys, AUTHENTICATOR_KEYS);
    visit(ring.cipherKeys, CIPHER_KEYS);
    visit(ring.macKeys, MAC_KEYS);
    visit(ring.userDatas, USER_DATAS);
    visit(ring.subRings, SUB_RINGS);
  }

  // Reads one framed item of the map's kind and files it in ring under its own Id.
  template <typename T, typename Form>
  static void ReadItem(KeyRing& ring, Map<T>& map, const MapForm& form, Form&& source) {
    util::RefCounted::SharedPtr<T> item;
    source >> item;
    // A registered type of another kind would leave an empty entry.
    OSTREL_CRYPTO_CHECK_ARGUMENT(item);
    const ID id = item->GetID();
    const std::string name = item->GetName();
    const auto filed = map.emplace(id, std::move(item));
    if (!filed.second) OSTREL_UTIL_THROW_MESSAGE(form.repeated, name.c_str());
    ring._Adopt(*filed.first->second);
  }

  // Drops the objects of a cache whose key is gone from keys or has another form than in
  // before, the keys they were built over.
  template <typename K, typename C>
  static void Prune(Map<C>& cache, const Map<K>& before, const Map<K>& keys) noexcept {
    for (auto entry = cache.begin(); entry != cache.end();) {
      const auto was = before.find(entry->first);
      const auto is = keys.find(entry->first);
      const bool kept =
          was != before.end() && is != keys.end() && SameForm(*was->second, *is->second);
      entry = kept ? std::next(entry) : cache.erase(entry);
    }
  }

  // Reads a form into a fresh ring and takes its content only when the whole read succeeded.
  template <typename Header, typename Source, typename ReadRest>
  static void Replace(KeyRing& ring, const Header& header, Source& source,
                      const ReadRest& readRest) {
    const DepthGuard depth(ring._Depth());
    const SharedPtr fresh(new KeyRing());
    fresh->Serializable::Read(header, source);
    readRest(*fresh);
    ring._SwapSerialized(*fresh);
    // A cached object over a key the ring no longer files would still use the old key.
    Prune(ring.authenticators, fresh->authenticatorKeys, ring.authenticatorKeys);
    Prune(ring.ciphers, fresh->cipherKeys, ring.cipherKeys);
    Prune(ring.macs, fresh->macKeys, ring.macKeys);
  }
};

void KeyRing::_SwapSerialized(KeyRing& other) noexcept {
  _SwapBase(other);
  // The suite is swapped name by name: a binary form may carry names no table holds.
  std::swap(cipherSuite.keyExchange, other.cipherSuite.keyExchange);
  std::swap(cipherSuite.authenticator, other.cipherSuite.authenticator);
  std::swap(cipherSuite.cipher, other.cipherSuite.cipher);
  std::swap(cipherSuite.messageDigest, other.cipherSuite.messageDigest);
  keyExchangeParams.swap(other.keyExchangeParams);
  keyExchangeKeys.swap(other.keyExchangeKeys);
  authenticatorParams.swap(other.authenticatorParams);
  authenticatorKeys.swap(other.authenticatorKeys);
  cipherKeys.swap(other.cipherKeys);
  macKeys.swap(other.macKeys);
  userDatas.swap(other.userDatas);
  subRings.swap(other.subRings);
  _TakeOverLinks(&other);
  other._TakeOverLinks(this);
}

std::size_t KeyRing::Size() const {
  std::size_t size = Serializable::Size() + cipherSuite.Size();
  Forms::ForEachMap(*this, [&size](const auto& map, const MapForm&) {
    size += util::SizeT::Size(map.size());
    for (const auto& entry : map) size += entry.second->GetSize();
  });
  return size;
}

const char* KeyRing::Type() const { return TYPE; }

util::ui16 KeyRing::Version() const { return VERSION; }

void KeyRing::Write(util::Serializer& serializer) const {
  Serializable::Write(serializer);
  cipherSuite.Write(serializer);
  Forms::ForEachMap(*this, [&serializer](const auto& map, const MapForm&) {
    serializer << util::SizeT(map.size());
    for (const auto& entry : map) serializer << *entry.second;
  });
}

void KeyRing::Write(pugi::xml_node& node) const {
  Serializable::Write(node);
  node.append_attribute("CipherSuite").set_value(cipherSuite.ToString().c_str());
  Forms::ForEachMap(*this, [&node](const auto& map, const MapForm& form) {
    pugi::xml_node container = node.append_child(form.container);
    for (const auto& entry : map) {
      pugi::xml_node item = container.append_child(form.item);
      item << *entry.second;
    }
  });
}

void KeyRing::Write(util::JSON::Object& object) const {
  Serializable::Write(object);
  object.Add("CipherSuite", cipherSuite.ToString());
  Forms::ForEachMap(*this, [&object](const auto& map, const MapForm& form) {
    util::RefCounted::SharedPtr<util::JSON::Array> array(new util::JSON::Array());
    for (const auto& entry : map) {
      util::RefCounted::SharedPtr<util::JSON::Object> item(new util::JSON::Object());
      *item << *entry.second;
      array->Add(item);
    }
    object.Add(form.container, array);
  });
}

void KeyRing::Read(const BinHeader& header, util::Serializer& serializer) {
  Forms::Replace(*this, header, serializer, [&serializer](KeyRing& fresh) {
    fresh.cipherSuite.ReadUnchecked(serializer);
    Forms::ForEachMap(fresh, [&](auto& map, const MapForm& form) {
      util::SizeT count;
      serializer >> count;
      for (util::ui64 i = 0; i < count.value; ++i) Forms::ReadItem(fresh, map, form, serializer);
    });
  });
}

void KeyRing::Read(const TextHeader& header, const pugi::xml_node& node) {
  Forms::Replace(*this, header, node, [&node](KeyRing& fresh) {
    fresh.cipherSuite.Parse(node.attribute("CipherSuite").value());
    Forms::ForEachMap(fresh, [&](auto& map, const MapForm& form) {
      for (const pugi::xml_node& child : node.child(form.container).children()) {
        if (child.type() == pugi::node_element && std::strcmp(child.name(), form.item) == 0) {
          Forms::ReadItem(fresh, map, form, child);
        }
      }
    });
  });
}

void KeyRing::Read(const TextHeader& header, const util::JSON::Object& object) {
  Forms::Replace(*this, header, object, [&object](KeyRing& fresh) {
    fresh.cipherSuite.Parse(util::GetMember<util::JSON::String>(object, "CipherSuite")->value);
    Forms::ForEachMap(fresh, [&](auto& map, const MapForm& form) {
      const auto array = util::GetMember<util::JSON::Array>(object, form.container);
      for (std::size_t i = 0; i < array->values.size(); ++i) {
        Forms::ReadItem(fresh, map, form, *util::GetElement<util::JSON::Object>(*array, i));
      }
    });
  });
}

void KeyRing::StaticInit() { RegisterType<KeyRing>(TYPE); }

void KeyRing::Save(const std::string& path, Cipher* cipher, const void* associatedData,
                   std::size_t associatedDataLength, bool plaintext) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(cipher != nullptr || plaintext);
  util::SecureBuffer framed(util::BigEndian, GetSize());
  framed << *this;
  util::Buffer enciphered;
  const util::Buffer* bytes = &framed;
  if (cipher != nullptr) {
    enciphered = cipher->Encrypt(framed.data + framed.readOffset, framed.GetUnreadCount(),
                                 associatedData, associatedDataLength);
    bytes = &enciphered;
  }
  SaveKeyFile(path, [bytes](BIO* bio) {
    const int length = static_cast<int>(bytes->GetUnreadCount());
    return BIO_write(bio, bytes->data + bytes->readOffset, length) == length ? 1 : 0;
  });
}

KeyRing::SharedPtr KeyRing::Load(const std::string& path, Cipher* cipher,
                                 const void* associatedData, std::size_t associatedDataLength) {
  util::SecureBuffer contents = ReadKeyFile(path, util::BigEndian);
  SharedPtr ring;
  if (cipher != nullptr) {
    util::Buffer plain =
        cipher->Decrypt(contents.data + contents.readOffset, contents.GetUnreadCount(),
                        associatedData, associatedDataLength, true, util::BigEndian);
    plain >> ring;
  } else {
    contents >> ring;
  }
  return ring;
}

}  // namespace crypto
}  // namespace ostrel
