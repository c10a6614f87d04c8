#pragma once
// The crypto library's invalid-argument failure: Exception 87 with the system's text, thrown
// from the function that was given the argument. Header only; no state.

#include "ostrel/util/Exception.h"
#include "winsys/errors.h"

// Throws Exception 87 from the current site unless condition holds.
#define OSTREL_CRYPTO_CHECK_ARGUMENT(condition)                                        \
  do {                                                                                 \
    if (!(condition)) OSTREL_UTIL_THROW_ERROR_CODE(::winsys::ERROR_INVALID_PARAMETER); \
  } while (false)
