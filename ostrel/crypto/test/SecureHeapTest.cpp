#include "ostrel/crypto/SecureHeap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ForkTestUtil.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/SymmetricKey.h"

namespace ostrel {
namespace crypto {
namespace {

// Keys and a ring from the secure heaps, with a fixed id so that nothing else is asked.
void MakeKeys() {
  const char bytes[32] = {1, 2, 3};
  const SymmetricKey::SharedPtr key(new SymmetricKey(bytes, sizeof bytes, ID::Empty, "", ""));
  const KeyRing::SharedPtr ring(new KeyRing(CipherSuite::Empty, ID::Empty, "", ""));
}

// A child keeps only the thread that forked it: a heap lock another thread held at the fork
// (also while it maps and locks a page) would stay taken in the child for ever.
TEST(SecureHeap, ChildrenForkedWhileAnotherThreadMakesKeysCanMakeKeys) {
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop) MakeKeys();
  });
  for (int child = 0; child < 40; ++child) {
    int status = 0;
    EXPECT_TRUE(util::test::ForkedChildSucceeds(MakeKeys, status)) << "child " << child << ": " << status;
  }
  stop = true;
  maker.join();
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
