#include "ostrel/util/Hash.h"

#include <map>

#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/MD5.h"
#include "ostrel/util/SHA1.h"
#include "ostrel/util/SHA2.h"
#include "ostrel/util/SHA3.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

namespace {

// Class name to factory, created on first use and kept for the process.
std::map<std::string, Hash::SharedPtr (*)()>& Registry() {
  static auto* registry = new std::map<std::string, Hash::SharedPtr (*)()>;
  return *registry;
}

// The subclasses' StaticInit each hold only their own lock, so insertions from different
// classes are serialised here.
SpinLock registryLock;

// Runs step once per process: done is tested, then lock taken and done tested again. A step
// that throws leaves done clear, so a later call tries again.
template <typename Step>
void RunOnce(SpinLock& lock, std::atomic<bool>& done, Step&& step) {
  if (done.load(std::memory_order_acquire)) return;
  LockGuard<SpinLock> guard(lock);
  if (done.load(std::memory_order_relaxed)) return;
  step();
  done.store(true, std::memory_order_release);
}

}  // namespace

void Hash::FromBuffer(const void* buffer, std::size_t length, std::size_t digestSize,
                      Digest& digest) {
  if (buffer == nullptr && length != 0) OSTREL_UTIL_THROW_ERROR_CODE(87);
  Init(digestSize);
  Update(buffer, length);
  Final(digest);
}

std::string Hash::ToString(const Digest& digest) {
  if (digest.empty()) OSTREL_UTIL_THROW_ERROR_CODE(87);
  return HexEncodeBuffer(digest.data(), digest.size());
}

Hash::Digest Hash::FromString(const std::string& text) { return HexDecodeBuffer(text); }

void Hash::StaticInit() {
  static SpinLock lock;
  static std::atomic<bool> done{false};
  RunOnce(lock, done, [] {
    MD5::StaticInit();
    SHA1::StaticInit();
    SHA2::StaticInit();
    SHA3::StaticInit();
  });
}

Hash::SharedPtr Hash::Get(const std::string& name) {
  StaticInit();
  const auto& registry = Registry();
  const auto found = registry.find(name);
  return found == registry.end() ? SharedPtr() : found->second();
}

void Hash::GetTypes(std::vector<std::string>& types) {
  StaticInit();
  for (const auto& entry : Registry()) types.push_back(entry.first);
}

void Hash::Register(const char* name, Factory factory) {
  auto& registry = Registry();  // created before the lock: no allocation under a spin lock
  LockGuard<SpinLock> guard(registryLock);
  if (!registry.emplace(name, factory).second) {
    OSTREL_UTIL_THROW_MESSAGE("'%s' is already registered.", name);
  }
}

void Hash::RegisterOnce(SpinLock& lock, std::atomic<bool>& done, const char* name,
                        Factory factory) {
  RunOnce(lock, done, [name, factory] { Register(name, factory); });
}

}  // namespace util
}  // namespace ostrel
