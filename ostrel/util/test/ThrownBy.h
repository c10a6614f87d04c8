#pragma once
// The Exception a test call throws, whole or as the code or message other helpers compare.
// Any thread may call.

#include <gtest/gtest.h>

#include <optional>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace test {

// The Exception call throws; nothing when it returns.
template <typename Call>
std::optional<Exception> CaughtFrom(Call&& call) {
  try {
    call();
  } catch (const Exception& exception) {
    return exception;
  }
  return std::nullopt;
}

// The Exception call throws; a failure and an empty exception when it throws none.
template <typename Call>
Exception ThrownBy(Call&& call) {
  if (std::optional<Exception> thrown = CaughtFrom(call)) return *thrown;
  ADD_FAILURE() << "nothing thrown";
  return Exception(0, "", {});
}

}  // namespace test
}  // namespace util
}  // namespace ostrel
