/*
 * Keeps one process-wide table from allocator names to factories, so that an allocator can be
 * found by name. Register fills the table, and Get looks up a name and calls its factory.
 * StaticInitAllocators runs the static set-up of three allocator classes once.
 */
#include "ostrel/util/Allocator.h"

#include <map>

#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/HGLOBALAllocator.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace util {
namespace {

// The map has one lock of its own besides the registering classes' locks: two classes may
// register at the same time, and a lookup may meet a registration.
struct Registry {
  SpinLock spinLock;
  std::map<std::string, Allocator::Factory> map;
};

Registry& GetMap() {
  // Never deleted, so code that runs during program exit can still use the registry.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void Allocator::Register(SpinLock& lock, bool& done, const char* name, Factory factory) {
  // Held across both the test and the setting of done, so a repeated call returns early instead of
  // failing as a duplicate name.
  LockGuard<SpinLock> guard(lock);
  if (done) return;
  {
    Registry& registry = GetMap();
    LockGuard<SpinLock> mapGuard(registry.spinLock);
    if (!registry.map.emplace(name, factory).second) {
      mapGuard.Release();
      OSTREL_UTIL_THROW_MESSAGE("'%s' is already registered.", name);
    }
  }
  done = true;
}

Allocator* Allocator::Get(const std::string& name) {
  Registry& registry = GetMap();
  Factory factory = nullptr;
  {
    LockGuard<SpinLock> guard(registry.spinLock);
    const auto it = registry.map.find(name);
    if (it == registry.map.end()) return nullptr;
    factory = it->second;
  }
  // Runs after the map's lock is released, so a factory may use the registry itself.
  return factory();
}

void Allocator::GetAllocators(std::vector<std::string>& names) {
  Registry& registry = GetMap();
  LockGuard<SpinLock> guard(registry.spinLock);
  for (const auto& entry : registry.map) names.push_back(entry.first);
}

const char* Allocator::GetSerializedName() const {
  const char* name = GetName();
  return Get(name) != nullptr ? name : "DefaultAllocator";
}

void StaticInitAllocators() {
  static SpinLock lock;
  static bool done = false;
  LockGuard<SpinLock> guard(lock);
  if (done) return;
  DefaultAllocator::StaticInit();
  SecureAllocator::StaticInit();
  HGLOBALAllocator::StaticInit();
  // Set last: if one of the three throws, the next call runs them all again.
  done = true;
}

}  // namespace util
}  // namespace ostrel
