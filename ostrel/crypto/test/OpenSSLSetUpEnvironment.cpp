// Every test of this executable runs with the process's OpenSSL set-up in place, as the
// service's does: the registered types, signers and verifiers, the seeded generator.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include "ostrel/crypto/OpenSSLInit.h"

namespace ostrel {
namespace crypto {
namespace {

class OpenSSLSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    // The locked-memory limit stays what the test runner has.
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    init = std::make_unique<OpenSSLInit>(true, 1024, static_cast<std::size_t>(limit.rlim_cur),
                                         nullptr);
  }
  void TearDown() override { init.reset(); }

 private:
  std::unique_ptr<OpenSSLInit> init;
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new OpenSSLSetUp);

}  // namespace
}  // namespace crypto
}  // namespace ostrel
