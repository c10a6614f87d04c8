#include "ostrel/util/RandomSource.h"

#include <sys/mman.h>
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

// A thread's block of random bytes for identifiers, on a page of its own. The kernel wipes the
// page in a forked child (MADV_WIPEONFORK): the child finds the block empty and draws its own,
// so parent and child never hand out the same bytes. Bytes are handed out from the end down.
struct IdentifierPage {
  std::size_t left;  // bytes not yet handed out; 0 in a fresh or wiped page
  ui8 bytes[4096 - sizeof(std::size_t)];
};

// The calling thread's page: plain thread-local words, valid for the thread's whole life.
thread_local IdentifierPage* identifierPage = nullptr;
thread_local bool identifierPageRefused = false;  // none can be had (or the thread is ending)

// Unmaps the thread's page when the thread ends; made when the page is mapped.
struct IdentifierPageCloser {
  ~IdentifierPageCloser() {
    identifierPageRefused = true;
    if (identifierPage != nullptr) munmap(identifierPage, sizeof(IdentifierPage));
    identifierPage = nullptr;
  }
};

thread_local IdentifierPageCloser identifierPageCloser;

// The calling thread's page, mapped on first use; null where no page that a fork wipes can be
// had.
IdentifierPage* GetIdentifierPage() {
  if (identifierPage != nullptr || identifierPageRefused) return identifierPage;
  void* memory = mmap(nullptr, sizeof(IdentifierPage), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    identifierPageRefused = true;
    return nullptr;
  }
  if (madvise(memory, sizeof(IdentifierPage), MADV_WIPEONFORK) != 0) {
    munmap(memory, sizeof(IdentifierPage));
    identifierPageRefused = true;
    return nullptr;
  }
  static_cast<void>(&identifierPageCloser);  // made now, so that the page goes with the thread
  identifierPage = static_cast<IdentifierPage*>(memory);  // zero-filled: empty
  return identifierPage;
}

// Fills count bytes from the thread's page, drawing a new block whenever it runs out. False,
// with nothing filled, where the thread has no page: the caller then draws directly.
bool TakeIdentifierBytes(ui8* buffer, std::size_t count) {
  IdentifierPage* page = GetIdentifierPage();
  if (page == nullptr) return false;
  while (count > 0) {
    if (page->left == 0) {
      FillFromSystem(page->bytes, sizeof page->bytes);
      page->left = sizeof page->bytes;
    }
    const std::size_t n = std::min(count, page->left);
    page->left -= n;
    std::memcpy(buffer, page->bytes + page->left, n);
    buffer += n;
    count -= n;
  }
  return true;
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

std::size_t RandomSource::GetIdentifierBytes(void* buffer, std::size_t count) {
  CheckArguments(buffer, count);
  ui8* bytes = static_cast<ui8*>(buffer);
  if (!TakeIdentifierBytes(bytes, count)) FillFromSystem(bytes, count);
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
