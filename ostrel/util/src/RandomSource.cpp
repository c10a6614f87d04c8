#include "ostrel/util/RandomSource.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ostrel/util/Exception.h"
#include "ostrel/util/ProcessorInfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ostrel {
namespace util {

namespace {

// count bytes from the kernel's generator (blocks only until it is seeded at boot).
void FillFromSystem(ui8* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t got = getrandom(buffer, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
    }
    buffer += got;
    count -= static_cast<std::size_t>(got);
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("rdseed"))) bool DrawSeed(ui32& value) {
  unsigned int drawn;
  const bool ok = _rdseed32_step(&drawn) != 0;
  value = drawn;
  explicit_bzero(&drawn, sizeof drawn);
  return ok;
}
#else
bool DrawSeed(ui32&) { return false; }
#endif

// Fills buffer from RDSEED: whole 32-bit words in order, then a tail from the first bytes of
// one more draw. count / 4 + 4 failed draws are allowed in all; a failure beyond that ends the
// fill. Returns the bytes filled.
std::size_t FillFromSeedInstruction(ui8* buffer, std::size_t count) {
  std::size_t failuresLeft = count / 4 + 4;
  std::size_t filled = 0;
  ui32 value = 0;
  while (filled < count) {
    if (!DrawSeed(value)) {
      if (failuresLeft == 0) break;
      --failuresLeft;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(sizeof value, count - filled);
    std::memcpy(buffer + filled, &value, n);
    filled += n;
  }
  explicit_bzero(&value, sizeof value);
  return filled;
}

// XORs system random bytes over buffer, so its bytes never rest on the processor alone.
void MixWithSystem(ui8* buffer, std::size_t count) {
  ui8 chunk[256];
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(sizeof chunk, count - done);
    FillFromSystem(chunk, n);
    for (std::size_t i = 0; i < n; ++i) buffer[done + i] ^= chunk[i];
    done += n;
  }
  explicit_bzero(chunk, sizeof chunk);
}

template <typename T>
T GetValue(RandomSource& source) {
  T value = 0;
  if (source.GetBytes(&value, sizeof value) != sizeof value) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for value.", sizeof value);
  }
  return value;
}

void CheckArguments(const void* buffer, std::size_t count) {
  if (buffer == nullptr || count == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
}

}  // namespace

std::size_t RandomSource::GetBytes(void* buffer, std::size_t count) {
  CheckArguments(buffer, count);
  FillFromSystem(static_cast<ui8*>(buffer), count);
  return count;
}

std::size_t RandomSource::GetSeed(void* buffer, std::size_t count) {
  CheckArguments(buffer, count);
  if (!ProcessorInfo::Instance().HasRDSEED()) return 0;
  ui8* bytes = static_cast<ui8*>(buffer);
  const std::size_t filled = FillFromSeedInstruction(bytes, count);
  MixWithSystem(bytes, filled);
  return filled;
}

ui32 RandomSource::Getui32() { return GetValue<ui32>(*this); }

ui64 RandomSource::Getui64() { return GetValue<ui64>(*this); }

std::size_t RandomSource::Getsize_t() { return GetValue<std::size_t>(*this); }

}  // namespace util
}  // namespace ostrel
