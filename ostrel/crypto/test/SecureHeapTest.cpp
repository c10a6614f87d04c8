#include "ostrel/crypto/SecureHeap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // a child that hangs dies of the alarm instead
      MakeKeys();
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << ": " << status;
  }
  stop = true;
  maker.join();
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
