#pragma once
// RandomSource: the process's source of random bytes for keys, identifiers and seeds. Bytes
// come from the operating system's generator; the processor's seed instruction (RDSEED) is
// only ever mixed into them. Instance () is created on first use and never destroyed; any
// thread may call every function.

#include <cstddef>

#include "ostrel/util/Singleton.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class RandomSource : public Singleton<RandomSource> {
 public:
  // Fills count bytes from the system generator and returns count. 87 for a null buffer or a
  // count of 0; a failing generator throws its error.
  std::size_t GetBytes(void* buffer, std::size_t count);
  // Seed-grade bytes: returns 0 at once (buffer untouched) when the processor has no RDSEED;
  // otherwise fills as many bytes as RDSEED delivers within a retry budget (count, or fewer
  // under heavy contention), each mixed with system random bytes, and returns that number.
  // 87 for a null buffer or a count of 0.
  std::size_t GetSeed(void* buffer, std::size_t count);

  // Bytes for identifiers: from the same system generator, drawn in blocks of about 4 KiB per
  // thread so that an identifier costs no system call. A forked child never hands out its
  // parent's bytes. Not for keys: a block's bytes wait in memory until used. Returns count; 87
  // for a null buffer or a count of 0; a failing generator throws its error.
  std::size_t GetIdentifierBytes(void* buffer, std::size_t count);

  // A value from GetBytes; -1 "Unable to get %zu random bytes for value." on a short fill.
  ui32 Getui32();
  ui64 Getui64();
  std::size_t Getsize_t();

 private:
  friend struct DefaultInstanceCreator<RandomSource>;
  RandomSource() = default;
};

}  // namespace util
}  // namespace ostrel
