/*
 * Tests when a Singleton creates its instance, which arguments count, and how it is destroyed.
 * Constructions of one type and destructions of the other are counted in global atomics, so each
 * test has to be the first in the process to use its type.
 */
#include "ostrel/util/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/Mutex.h"

namespace ostrel {
namespace util {
namespace {

std::atomic<int> constructed{0};

struct Counted : Singleton<Counted> {
  Counted() { ++constructed; }
};

// The threads spin on go until all of them have been started, so that their first calls to
// Instance can overlap.
TEST(Singleton, ConcurrentFirstUsesCreateOneInstance) {
  EXPECT_FALSE(Counted::IsInstanceCreated());
  constexpr int THREADS = 8;
  std::vector<Counted*> seen(THREADS);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      seen[t] = &Counted::Instance();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(constructed, 1);
  EXPECT_TRUE(Counted::IsInstanceCreated());
  for (Counted* instance : seen) EXPECT_EQ(instance, &Counted::Instance());
}

struct Configured;
std::atomic<int> destroyed{0};

// The operator is only declared here because its delete needs Configured to be complete, while the
// base class of Configured already needs this type.
struct ConfiguredDestroyer {
  void operator()(Configured* instance) const;
};

struct Configured
    : Singleton<Configured, Mutex, DefaultInstanceCreator<Configured>, ConfiguredDestroyer> {
  explicit Configured(std::string name_ = "default") : name(std::move(name_)) {}
  std::string name;
};

void ConfiguredDestroyer::operator()(Configured* instance) const {
  ++destroyed;
  delete instance;
}

TEST(Singleton, CreateInstanceArgumentsApplyOnlyToTheFirstCreation) {
  EXPECT_EQ(Configured::CreateInstance("first").name, "first");
  EXPECT_EQ(Configured::CreateInstance("ignored").name, "first");
  EXPECT_EQ(Configured::Instance().name, "first");

  Configured::DestroyInstance();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(Configured::IsInstanceCreated());
  Configured::DestroyInstance();
  EXPECT_EQ(destroyed, 1);
  // After destruction the next use builds a new instance, without the earlier argument.
  EXPECT_EQ(Configured::Instance().name, "default");
  Configured::DestroyInstance();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
