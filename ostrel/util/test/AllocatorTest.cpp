/*
 * Tests the allocators, their registry of names and NextPowerOf2. The built-in allocators are
 * reached through Instance(), while AlignedAllocator wraps another allocator and is built inside
 * the test that uses it. Registry entries and process limits outlast a test, so cases that need an
 * empty registry or change a limit run their body through InFreshProcess, which reports back
 * through the exit code. Failures are checked with ExpectException as a code together with its
 * message.
 */
#include "ostrel/util/Allocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryTestUtil.h"
#include "ostrel/util/AlignedAllocator.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/HGLOBALAllocator.h"
#include "ostrel/util/NullAllocator.h"
#include "ostrel/util/SecureAllocator.h"
#include "winsys/global_memory.h"

namespace ostrel {
namespace util {
namespace {

using test::ExpectException;
using test::RecordingAllocator;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers abort on impossible sizes instead of failing them, and make mlock a no-op.
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// Runs the registry scenarios in a fresh process: the registry never forgets a name, and other
// cases of this program register the built-in allocators.
template <typename F>
void InFreshProcess(F&& f) {
  // The "threadsafe" style starts the program again and runs just this test up to the exit
  // statement. A plain fork would inherit whatever names earlier cases had registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child are not counted in the parent, so they are turned into
  // exit code 1, which fails the match below. A failed ASSERT only returns from f, and HasFailure
  // still sees it.
  EXPECT_EXIT(
      {
        f();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Zero bytes must yield null without an exception, even from NullAllocator, which throws for one
// byte. Freeing that null must be harmless in turn.
TEST(Allocator, ZeroBytesGiveNullEverywhere) {
  AlignedAllocator aligned(DefaultAllocator::Instance(), 64);
  Allocator* const allocators[] = {&DefaultAllocator::Instance(), &SecureAllocator::Instance(),
                                   &NullAllocator::Instance(), &HGLOBALAllocator::Instance(),
                                   &aligned};
  for (Allocator* allocator : allocators) {
    SCOPED_TRACE(allocator->GetName());
    EXPECT_EQ(allocator->Alloc(0), nullptr);
    allocator->Free(nullptr, 0);
  }
  // The overloads with slack and with flags are separate entry points, so they are checked on
  // their own.
  std::size_t size = 0;
  EXPECT_EQ(aligned.Alloc(size, true), nullptr);
  EXPECT_EQ(HGLOBALAllocator::Instance().Alloc(winsys::GHND, 0), nullptr);
}

TEST(Allocator, ExhaustedMemoryThrowsCode8) {
  const std::string message = FormatErrorCode(8);
  ExpectException([] { NullAllocator::Instance().Alloc(1); }, 8, message);
  // NullAllocator never hands out a block, so its Free must leave the bytes at the given address
  // alone.
  char untouched = 'u';
  NullAllocator::Instance().Free(&untouched, 1);
  EXPECT_EQ(untouched, 'u');
  if (!kUnderSanitizer) {
    ExpectException([] { DefaultAllocator::Instance().Alloc(SIZE_MAX / 2); }, 8, message);
  }
  void* ptr = DefaultAllocator::Instance().Alloc(100);
  std::memset(ptr, 1, 100);
  DefaultAllocator::Instance().Free(ptr, 100);
}

TEST(AlignedAllocator, StartsAreMultiplesOfTheAlignmentAndTheTrailerFits) {
  for (std::size_t alignment : {1u, 8u, 64u, 4096u}) {
    for (std::size_t size : {1u, 7u, 100u, 4096u, 5000u}) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << ", size " << size);
      RecordingAllocator wrapped(1);
      AlignedAllocator aligned(wrapped, alignment);
      for (bool useSlack : {false, true}) {
        // Alloc may raise this through the reference, so it starts again from the requested size
        // on each pass.
        std::size_t granted = size;
        char* ptr = static_cast<char*>(aligned.Alloc(granted, useSlack));
        ASSERT_NE(ptr, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % alignment, 0u);
        EXPECT_GE(granted, size);
        // Slack stays below one alignment unit: 100 bytes at alignment 64 may be granted as 100 to
        // 163. At alignment 1 there is none, and the grant equals the request.
        EXPECT_LT(granted, size + alignment);
        if (!useSlack) {
          EXPECT_EQ(granted, size);
        }
        // Every granted byte is usable; the sanitizer build catches a trailer that overlaps
        // them or runs past the wrapped block.
        std::memset(ptr, 0x5A, granted);
        // Free receives the granted size, not the requested one. With slack the two can differ,
        // and the caller has to keep the value that Alloc wrote back.
        aligned.Free(ptr, granted);
        EXPECT_EQ(wrapped.LiveBlocks(), 0u);
      }
    }
  }
}

TEST(AlignedAllocator, SlackOfAPageRequestIsReturnedWithTheBlock) {
  // The edge the page heaps rely on: 4096 bytes at alignment 4096 over the default allocator.
  AlignedAllocator aligned(DefaultAllocator::Instance(), 4096);
  // The blocks stay alive together, so the sixteen requests get different addresses, and each is
  // kept with its own granted size for the release.
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (int i = 0; i < 16; ++i) {
    std::size_t size = 4096;
    void* ptr = aligned.Alloc(size, true);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % 4096, 0u);
    EXPECT_GE(size, 4096u);
    // 8191 is 4096 + 4095, the request plus the largest slack that is still below one alignment
    // unit.
    EXPECT_LE(size, 8191u);
    std::memset(ptr, 0, size);
    blocks.emplace_back(ptr, size);
  }
  for (const auto& block : blocks) aligned.Free(block.first, block.second);
}

TEST(AlignedAllocator, RefusesWhatItCannotServe) {
  // Neither 0 nor 48 is a power of two, and the constructor already refuses them, before any block
  // is requested.
  ExpectException([] { AlignedAllocator(DefaultAllocator::Instance(), 0); }, 87,
                  FormatErrorCode(87));
  ExpectException([] { AlignedAllocator(DefaultAllocator::Instance(), 48); }, 87,
                  FormatErrorCode(87));

  // A size whose alignment and trailer would wrap around never reaches the wrapped allocator.
  RecordingAllocator wrapped;
  AlignedAllocator aligned(wrapped, 4096);
  // The second size is an edge: adding the alignment of 4096 gives SIZE_MAX - 15, and 16 bytes
  // more wrap to exactly 0. An unchecked sum would then ask the wrapped allocator for a tiny
  // block.
  for (std::size_t size : {SIZE_MAX, SIZE_MAX - 4096 - 15}) {
    ExpectException([&] { aligned.Alloc(size); }, 8, FormatErrorCode(8));
  }
  EXPECT_EQ(wrapped.LiveBlocks(), 0u);

  test::ExhaustedAllocator exhausted(false);
  AlignedAllocator overExhausted(exhausted, 16);
  std::size_t size = 10;
  // A null from the wrapped allocator is passed on as null, with no alignment applied to it, and
  // the size keeps its value because nothing was granted.
  EXPECT_EQ(overExhausted.Alloc(size, true), nullptr);
  EXPECT_EQ(size, 10u);
}

// The VmFlags of the mapping that starts at ptr, from /proc/self/smaps; empty when none does.
std::string MappingFlags(const void* ptr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inMapping = false;
  while (std::getline(smaps, line)) {
    std::size_t start = 0;
    std::size_t end = 0;
    // Only the header line of a mapping begins with two hex numbers joined by a dash. A field line
    // such as "AnonHugePages:" yields at most one number, so it falls through and keeps the
    // current mapping.
    if (std::sscanf(line.c_str(), "%zx-%zx ", &start, &end) == 2) {
      // Each header sets this anew, so the flags of a later mapping are not taken for this one.
      // The start must match exactly, so an address inside a mapping finds nothing.
      inMapping = start == reinterpret_cast<std::uintptr_t>(ptr);
    } else if (inMapping && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(SecureAllocator, PagesAreZeroedLockedAndLeftOutOfCoreDumps) {
  SecureAllocator& secure = SecureAllocator::Instance();
  // 12388 bytes end inside a fourth page, so the test covers a size that is not a multiple of the
  // page size.
  const std::size_t size = 3 * 4096 + 100;
  unsigned char* ptr = static_cast<unsigned char*>(secure.Alloc(size));
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(std::count(ptr, ptr + size, 0), static_cast<std::ptrdiff_t>(size));
  std::memset(ptr, 0xC3, size);

  std::istringstream flags(MappingFlags(ptr));
  // Splitting into words makes the searches below match whole flags. In smaps "lo" marks locked
  // pages and "dd" an area left out of core dumps.
  std::vector<std::string> words{std::istream_iterator<std::string>(flags), {}};
  if (!kUnderSanitizer) {
    EXPECT_NE(std::find(words.begin(), words.end(), "lo"), words.end()) << flags.str();
  }
  EXPECT_NE(std::find(words.begin(), words.end(), "dd"), words.end()) << flags.str();

  secure.Free(ptr, size);
  // No mapping starts at the address any more, so Free gave the pages back to the system and did
  // not keep them for reuse.
  EXPECT_EQ(MappingFlags(ptr), "");
}

TEST(SecureAllocator, FreeOfAnAddressItDidNotMapThrowsTheSystemError) {
  SecureAllocator& secure = SecureAllocator::Instance();
  char* ptr = static_cast<char*>(secure.Alloc(4096));
  // Not the start of a mapping: the release fails with EINVAL, after the bytes were wiped.
  ptr[1] = 'x';
  ExpectException([&] { secure.Free(ptr + 1, 16); }, 87, FormatErrorCode(87));
  EXPECT_EQ(ptr[1], 0);
  // The failed release left the mapping in place, so the block can still be freed by its real
  // start.
  secure.Free(ptr, 4096);
}

TEST(SecureAllocator, ReservePagesSetsTheLockedMemoryLimit) {
  InFreshProcess([] {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &before), 0);
    // A ceiling of 0 would make half 0 too, and the test could not tell a new limit from the old
    // one.
    ASSERT_NE(before.rlim_max, 0u);
    // Half of RLIM_INFINITY would be no useful limit, so an unlimited ceiling is tested with 1 MiB
    // instead.
    const rlim_t half = before.rlim_max == RLIM_INFINITY ? 1 << 20 : before.rlim_max / 2;

    // Both bounds equal, as the cryptographic layer calls it: the ceiling is not lowered.
    SecureAllocator::ReservePages(half, half);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &after), 0);
    EXPECT_EQ(after.rlim_cur, half);
    EXPECT_EQ(after.rlim_max, before.rlim_max);

    // A minimum above the ceiling is refused.
    if (before.rlim_max != RLIM_INFINITY) {
      // One page above the ceiling is enough to be refused. An unlimited ceiling has nothing above
      // it, hence the condition.
      ExpectException([&] { SecureAllocator::ReservePages(before.rlim_max + 4096, half); }, 87,
                      FormatErrorCode(87));
    }
  });
}

TEST(SecureAllocator, LockBeyondTheLimitThrowsTheSystemError) {
  // Root normally holds the privilege that lets mlock pass the limit, so the expected failure
  // would not happen there.
  if (geteuid() == 0 || kUnderSanitizer) GTEST_SKIP() << "mlock ignores the limit here";
  InFreshProcess([] {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    // Sets the current limit to one page of 4096 bytes, so the request for 8192 bytes below cannot
    // be locked.
    SecureAllocator::ReservePages(4096, limit.rlim_max);
    ExpectException([] { SecureAllocator::Instance().Alloc(2 * 4096); }, 8, FormatErrorCode(8));
    // What fits under the limit is still served.
    SecureAllocator::Instance().Free(SecureAllocator::Instance().Alloc(4096), 4096);
  });
}

TEST(HGLOBALAllocator, BlocksAreGlobalMemory) {
  HGLOBALAllocator& global = HGLOBALAllocator::Instance();
  void* fixed = global.Alloc(100);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(winsys::global_size(fixed), 100u);
  // A fixed block is its own handle: locking it returns the same address. The movable block
  // further down must differ from its locked bytes.
  EXPECT_EQ(winsys::global_lock(fixed), fixed);
  std::memset(fixed, 1, 100);
  global.Free(fixed, 100);
  // The address serves only as a handle here and is not dereferenced. Size 0 shows that it no
  // longer names a block.
  EXPECT_EQ(winsys::global_size(fixed), 0u);

  void* movable = global.Alloc(winsys::GHND, 32);
  void* bytes = winsys::global_lock(movable);
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(bytes, movable);
  // GHND asks for zeroed memory, and the last of the 32 bytes stands for the block.
  EXPECT_EQ(static_cast<char*>(bytes)[31], 0);
  winsys::global_unlock(movable);
  global.Free(movable, 32);

  // Freeing twice is not checked.
  global.Free(movable, 32);
  ExpectException([&] { global.Alloc(0x8000, 1); }, 87, FormatErrorCode(87));
}

TEST(AllocatorRegistry, BuiltInAllocatorsAreFoundByName) {
  StaticInitAllocators();
  // The second call must pass quietly. A repeated registration by the same allocator is not the
  // name clash that throws.
  StaticInitAllocators();
  EXPECT_EQ(Allocator::Get("DefaultAllocator"), &DefaultAllocator::Instance());
  EXPECT_EQ(Allocator::Get("SecureAllocator"), &SecureAllocator::Instance());
  EXPECT_EQ(Allocator::Get("HGLOBALAllocator"), &HGLOBALAllocator::Instance());
  EXPECT_EQ(Allocator::Get("NullAllocator"), nullptr);
  EXPECT_EQ(Allocator::Get("AlignedAllocator"), nullptr);
  EXPECT_EQ(Allocator::Get(""), nullptr);

  std::vector<std::string> names{"kept"};
  Allocator::GetAllocators(names);
  EXPECT_EQ(names.front(), "kept");
  // GetAllocators appends to what the vector holds, so the sorted range starts after the entry
  // that was already there.
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
  for (const char* name : {"DefaultAllocator", "HGLOBALAllocator", "SecureAllocator"}) {
    // Looks for each name instead of comparing the whole list, because other cases in this process
    // may have registered more.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  AlignedAllocator aligned(DefaultAllocator::Instance(), 16);
  // An allocator that cannot be found by its own name is written as "DefaultAllocator", so a
  // reader is never given a name it cannot look up. This covers NullAllocator and any
  // AlignedAllocator, whatever it wraps.
  const std::pair<Allocator*, std::string> serialized[] = {
      {&DefaultAllocator::Instance(), "DefaultAllocator"},
      {&SecureAllocator::Instance(), "SecureAllocator"},
      {&HGLOBALAllocator::Instance(), "HGLOBALAllocator"},
      {&NullAllocator::Instance(), "DefaultAllocator"},
      {&aligned, "DefaultAllocator"},
  };
  for (const auto& [allocator, name] : serialized) {
    EXPECT_EQ(allocator->GetSerializedName(), name) << allocator->GetName();
  }
}

TEST(AllocatorRegistry, RegistrationIsExplicitAndOncePerName) {
  InFreshProcess([] {
    // Nothing is registered before StaticInit: a buffer over secure memory reads back as
    // default memory.
    EXPECT_STREQ(SecureAllocator::Instance().GetSerializedName(), "DefaultAllocator");
    std::vector<std::string> names;
    Allocator::GetAllocators(names);
    EXPECT_TRUE(names.empty());

    // Another registration took the name first.
    static SpinLock otherLock;
    static bool otherDone = false;
    Allocator::Register(otherLock, otherDone, "DefaultAllocator",
                        [] { return static_cast<Allocator*>(&NullAllocator::Instance()); });
    EXPECT_TRUE(otherDone);
    // Two attempts show that a failed StaticInit does not count as done. If it did, the second
    // call would return quietly and hide the clash.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ExpectException([] { DefaultAllocator::StaticInit(); }, -1,
                      "'DefaultAllocator' is already registered.");
    }
    ExpectException([] { StaticInitAllocators(); }, -1,
                    "'DefaultAllocator' is already registered.");
    // The first registration keeps the name. The failed attempts neither replaced nor removed it.
    EXPECT_EQ(Allocator::Get("DefaultAllocator"), &NullAllocator::Instance());

    // A further call after success does nothing.
    SecureAllocator::StaticInit();
    SecureAllocator::StaticInit();
    EXPECT_STREQ(SecureAllocator::Instance().GetSerializedName(), "SecureAllocator");

    // A factory that yields nothing does not name serialized buffers.
    static SpinLock nullLock;
    static bool nullDone = false;
    Allocator::Register(nullLock, nullDone, "NullAllocator",
                        [] { return static_cast<Allocator*>(nullptr); });
    EXPECT_STREQ(NullAllocator::Instance().GetSerializedName(), "DefaultAllocator");

    names.clear();
    Allocator::GetAllocators(names);
    // The entry with the null factory is still listed, although it does not name serialized
    // buffers. The list is sorted and not in order of registration, as "SecureAllocator" was added
    // before "NullAllocator".
    EXPECT_EQ(names, (std::vector<std::string>{"DefaultAllocator", "NullAllocator",
                                               "SecureAllocator"}));
  });
}

TEST(AllocatorRegistry, StaticInitAllocatorsRegistersInOrder) {
  InFreshProcess([] {
    // HGLOBALAllocator's name taken: the first two are registered before the failure.
    static SpinLock lock;
    static bool done = false;
    Allocator::Register(lock, done, "HGLOBALAllocator",
                        [] { return static_cast<Allocator*>(&NullAllocator::Instance()); });
    ExpectException([] { StaticInitAllocators(); }, -1,
                    "'HGLOBALAllocator' is already registered.");
    // A failure part of the way through is not rolled back, so the names registered before it stay
    // usable.
    EXPECT_EQ(Allocator::Get("DefaultAllocator"), &DefaultAllocator::Instance());
    EXPECT_EQ(Allocator::Get("SecureAllocator"), &SecureAllocator::Instance());
  });
}

TEST(NextPowerOf2, SmallestPowerOfTwoNotBelow) {
  // 0 stays 0, and so does a value above 2^63, whose next power does not fit in 64 bits.
  // 0x100000001 checks that bits above the lower 32 take part.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0},         {1, 1},         {2, 2},
      {3, 4},         {5, 8},         {15, 16},
      {17, 32},       {2128, 4096},   {4096, 4096},
      {4097, 8192},   {0x8000000000000000ull, 0x8000000000000000ull},
      {0x8000000000000001ull, 0},     {0x100000001ull, 0x200000000ull},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(NextPowerOf2(value), expected) << value;
  static_assert(NextPowerOf2(2128) == 4096, "usable in constant expressions");

  std::size_t power = 1;
  for (std::size_t value = 1; value <= (1u << 18); ++value) {
    // One doubling is enough because the value grows by one: at 5 the power goes from 4 to 8 and
    // stays there up to 8.
    if (value > power) power <<= 1;
    // ASSERT stops at the first wrong value, where EXPECT could report up to 262144 of them.
    ASSERT_EQ(NextPowerOf2(value), power) << value;
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
