#pragma once
// Restores an environment variable (its value, or its absence) when the guard goes, so a test
// may set or unset it freely. The environment is process-wide: one test thread at a time.

#include <cstdlib>
#include <string>

namespace ostrel {
namespace util {
namespace test {

class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* name) : name_(name) {
    const char* value = std::getenv(name_);
    had_ = value != nullptr;
    if (had_) old_ = value;
  }
  ~EnvironmentGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
