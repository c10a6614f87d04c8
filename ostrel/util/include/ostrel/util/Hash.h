#pragma once
// Hash: the interface of the library's message digests (MD5, SHA1, SHA2, SHA3), with digests
// of whole buffers, their hexadecimal text, and a process-wide registry that creates a hash
// by its class name. A hash object is used by one thread at a time; the registry functions
// may be called from any thread.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class SpinLock;

class Hash : public virtual RefCounted {
 public:
  using SharedPtr = RefCounted::SharedPtr<Hash>;
  // The digest bytes; its length is the digest size.
  using Digest = std::vector<ui8>;

  // The algorithm's name for a digest size (in bytes), e.g. "SHA2-256".
  virtual std::string GetName(std::size_t digestSize) const = 0;
  // Appends every digest size (in bytes) the algorithm supports.
  virtual void GetDigestSizes(std::vector<std::size_t>& digestSizes) const = 0;
  // Starts a new digest; an unsupported size throws Exception 87 and leaves the object
  // unstarted.
  virtual void Init(std::size_t digestSize) = 0;
  // Adds bytes; a null buffer or a length of 0 adds nothing. Throws Exception -1
  // "Unsupported digest size: %zu" when the object was not started with Init.
  virtual void Update(const void* buffer, std::size_t length) = 0;
  // Sets digest to the digest size and fills it, then wipes the running state: a new Init is
  // needed before further use. Throws like Update when not started.
  virtual void Final(Digest& digest) = 0;

  // Init (digestSize), Update (buffer, length), Final (digest). A length of 0 gives the
  // algorithm's digest of the empty message; a null buffer with a length throws Exception 87.
  void FromBuffer(const void* buffer, std::size_t length, std::size_t digestSize, Digest& digest);
  void FromFile(const std::string& path, std::size_t digestSize, Digest& digest);  // of a file

  // Lower-case hexadecimal text of a digest; Exception 87 for an empty digest.
  static std::string ToString(const Digest& digest);
  // The digest bytes of hexadecimal text (HexDecodeBuffer, with its exceptions).
  static Digest FromString(const std::string& text);

  // Registers "MD5", "SHA1", "SHA2" and "SHA3", once per process. Get and GetTypes run it
  // first themselves.
  static void StaticInit();
  // A new hash of the registered class name ("SHA2", not "SHA2-256"), null for an unknown
  // name. The digest size is chosen by Init.
  static SharedPtr Get(const std::string& name);
  // Appends every registered class name, in ascending order.
  static void GetTypes(std::vector<std::string>& types);

 protected:
  using Factory = SharedPtr (*)();

  // Inserts name with its factory; Exception -1 "'%s' is already registered." when present.
  static void Register(const char* name, Factory factory);
  // Runs Register (name, factory) once per process: done is tested, then lock taken and done
  // tested again. For the subclasses' StaticInit.
  static void RegisterOnce(SpinLock& lock, std::atomic<bool>& done, const char* name,
                           Factory factory);
};

}  // namespace util
}  // namespace ostrel
