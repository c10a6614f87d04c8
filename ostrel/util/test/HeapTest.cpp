#include "ostrel/util/Heap.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ForkTestUtil.h"
#include "LoggerTestUtil.h"
#include "MemoryTestUtil.h"
#include "RunCommand.h"

namespace ostrel {
namespace util {
namespace {

using test::ExpectException;
using test::RecordingAllocator;

// The page header: the node's table pointer and links, two magics and four counts and links.
constexpr std::size_t kHeader = 80;

struct Small {  // as RefCounted::References: too small for a free mark
  ui64 value;
};
struct Large {
  ui64 words[4];
};

// A class with its own heap, as the library's often-created classes have.
struct Job {
  OSTREL_UTIL_DECLARE_HEAP(HeapTest::Job, 16)

  explicit Job(ui64 owner_) : owner(owner_) {
    std::fill(std::begin(words), std::end(words), owner);
  }
  bool Intact() const {
    return std::all_of(std::begin(words), std::end(words), [&](ui64 w) { return w == owner; });
  }

  ui64 owner;
  ui64 words[5];
};
OSTREL_UTIL_IMPLEMENT_HEAP(Job)

HeapStats StatsOf(const HeapRegistry::Diagnostics& heap) {
  const auto stats = heap.GetStats();
  return dynamic_cast<const HeapStats&>(*stats);
}

void ExpectPages(const HeapRegistry::Diagnostics& heap, std::size_t items, std::size_t full,
                 std::size_t partial) {
  const HeapStats stats = StatsOf(heap);
  EXPECT_EQ(stats.itemCount, items);
  EXPECT_EQ(stats.fullPagesCount, full);
  EXPECT_EQ(stats.partialPagesCount, partial);
}

TEST(Heap, PagesOfSmallItemsHoldWhatFitsAfterTheHeader) {
  // Pages exactly minPageSize long: the wrapped blocks are page-aligned, so there is no slack.
  RecordingAllocator pageAligned(4096);
  Heap<Small> heap("HeapTest::Small", 256, pageAligned);
  EXPECT_EQ(StatsOf(heap).minPageSize, NextPowerOf2(kHeader + 256 * 8));
  EXPECT_EQ(StatsOf(heap).minPageSize, 4096u);

  const std::size_t perPage = (4096 - kHeader) / 8;
  std::vector<void*> items;
  for (std::size_t i = 0; i < perPage; ++i) items.push_back(heap.Alloc(false));
  ExpectPages(heap, perPage, 1, 0);
  // Items follow the header, one after the other.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items[0]) % 4096, kHeader);
  for (std::size_t i = 1; i < perPage; ++i) {
    ASSERT_EQ(static_cast<char*>(items[i]), static_cast<char*>(items[0]) + 8 * i);
  }

  items.push_back(heap.Alloc(false));
  ExpectPages(heap, perPage + 1, 1, 1);
  EXPECT_EQ(pageAligned.LiveBlocks(), 2u);
  for (void* item : items) heap.Free(item, false);
  ExpectPages(heap, 0, 0, 0);
  EXPECT_EQ(pageAligned.LiveBlocks(), 0u);
}

TEST(Heap, FreedItemsOfAFullPageAreServedFirst) {
  RecordingAllocator pageAligned(1024);
  Heap<Large> heap("HeapTest::Refill", 16, pageAligned);
  const std::size_t perPage = (StatsOf(heap).minPageSize - kHeader) / sizeof(Large);
  std::vector<void*> first;
  for (std::size_t i = 0; i < perPage; ++i) first.push_back(heap.Alloc(false));
  void* second = heap.Alloc(false);
  ExpectPages(heap, perPage + 1, 1, 1);

  // The full page goes to the head of the partial list and serves the next allocation.
  heap.Free(first[3], false);
  ExpectPages(heap, perPage, 0, 2);
  EXPECT_EQ(heap.Alloc(false), first[3]);
  ExpectPages(heap, perPage + 1, 1, 1);

  // Freed items come back last in, first out.
  heap.Free(first[1], false);
  heap.Free(first[2], false);
  EXPECT_EQ(heap.Alloc(false), first[2]);
  EXPECT_EQ(heap.Alloc(false), first[1]);

  // The last item of a page takes the page with it.
  heap.Free(second, false);
  ExpectPages(heap, perPage, 1, 0);
  EXPECT_EQ(pageAligned.LiveBlocks(), 1u);
  for (void* item : first) heap.Free(item, false);
  ExpectPages(heap, 0, 0, 0);
  EXPECT_EQ(pageAligned.LiveBlocks(), 0u);
}

TEST(Heap, PagesWithSlackOverTheDefaultAllocator) {
  // Over the default allocator a page is usually larger than minPageSize; items in the slack
  // past the first minPageSize bytes are found from their address all the same.
  Heap<Large> heap("HeapTest::Slack", 16);
  std::vector<void*> items;
  for (int i = 0; i < 2000; ++i) items.push_back(heap.Alloc(false));
  for (void* item : items) ASSERT_TRUE(heap.IsValidPtr(item));
  EXPECT_EQ(std::set<void*>(items.begin(), items.end()).size(), items.size());
  for (void* item : items) heap.Free(item, false);
  ExpectPages(heap, 0, 0, 0);
}

TEST(Heap, IsValidPtrOnlyAtItemBoundariesOfItsPages) {
  RecordingAllocator pageAligned(1024);
  Heap<Large> heap("HeapTest::Valid", 16, pageAligned);
  Heap<Large> other(nullptr, 16, pageAligned);
  char* item = static_cast<char*>(heap.Alloc(false));
  void* othersItem = other.Alloc(false);
  const char* page = item - kHeader;
  const std::size_t perPage = (StatsOf(heap).minPageSize - kHeader) / sizeof(Large);
  int local = 0;
  const std::pair<const void*, bool> cases[] = {
      {item, true},
      {item + sizeof(Large), true},  // never handed out, still an item of the page
      {item + (perPage - 1) * sizeof(Large), true},
      {item + perPage * sizeof(Large), false},  // past the last item
      {item + 1, false},
      {item + sizeof(Large) - 8, false},
      {page, false},
      {othersItem, false},
      {&local, false},
      {nullptr, false},
  };
  for (const auto& [ptr, valid] : cases) {
    EXPECT_EQ(heap.IsValidPtr(ptr), valid) << static_cast<const char*>(ptr) - item;
  }
  EXPECT_TRUE(HeapRegistry::Instance().IsValidPtr(item));
  EXPECT_FALSE(HeapRegistry::Instance().IsValidPtr(othersItem));  // unnamed: not registered
  EXPECT_FALSE(HeapRegistry::Instance().IsValidPtr(nullptr));

  heap.Free(item, false);
  // The page went with its last item.
  EXPECT_FALSE(heap.IsValidPtr(item));
  other.Free(othersItem, false);
}

// Frees that must be refused without touching the heap: foreign, interior and double frees.
template <typename T>
void ExpectRefusedFrees(bool detectsOlderDoubleFrees) {
  SCOPED_TRACE(sizeof(T));
  RecordingAllocator pageAligned(1024);
  Heap<T> heap("HeapTest::Refused", 16, pageAligned);
  Heap<T> other(nullptr, 16, pageAligned);
  std::vector<char*> items;
  for (int i = 0; i < 4; ++i) items.push_back(static_cast<char*>(heap.Alloc(false)));
  void* othersItem = other.Alloc(false);
  heap.Free(items[3], false);
  heap.Free(items[2], false);  // heads the free list

  // Memory that cannot be read at all: the page start below a foreign pointer must not be.
  const std::size_t span = 4 * StatsOf(heap).minPageSize;
  void* unreadable = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  int local = 0;
  std::vector<void*> refused = {&local, static_cast<char*>(unreadable) + span / 2 + kHeader,
                                items[0] + 1, items[0] - kHeader, othersItem, items[2]};
  if (detectsOlderDoubleFrees) refused.push_back(items[3]);

  for (void* ptr : refused) {
    ExpectException([&] { heap.Free(ptr, false); }, 87, FormatErrorCode(87));
    heap.Free(ptr, true);
    ExpectPages(heap, 2, 0, 1);
  }
  munmap(unreadable, span);

  // The free list is intact: every item handed out from here on is distinct.
  std::vector<void*> again = {items[0], items[1]};
  for (int i = 0; i < 40; ++i) again.push_back(heap.Alloc(false));
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), again.size());
  for (void* ptr : again) heap.Free(ptr, false);
  other.Free(othersItem, false);
  ExpectPages(heap, 0, 0, 0);
  heap.Free(nullptr, false);
  heap.Free(nullptr, true);
}

TEST(Heap, FreeRefusesPointersThatAreNotItsItemsInUse) {
  ExpectRefusedFrees<Large>(true);
  // Items of one pointer's size carry no free mark: only a double free of the free list's
  // head is found.
  ExpectRefusedFrees<Small>(false);
}

TEST(Heap, ExhaustedMemory) {
  const std::pair<const char*, std::string> names[] = {
      {"HeapTest::Exhausted", "Out of memory allocating a 'HeapTest::Exhausted'."},
      {nullptr, "Out of memory allocating a 'unnamed'."},
  };
  for (bool throws : {false, true}) {
    test::ExhaustedAllocator exhausted(throws);
    for (const auto& [name, message] : names) {
      Heap<Large> heap(name, 16, exhausted);
      ExpectException([&] { heap.Alloc(false); }, 8, message);
      EXPECT_EQ(heap.Alloc(true), nullptr);
      ExpectPages(heap, 0, 0, 0);
    }
  }
  ExpectException([] { Heap<Large>("HeapTest::Empty", 0); }, 87, FormatErrorCode(87));
}

TEST(Heap, StatsDumpIsOneHeapElement) {
  Heap<Large> heap("HeapTest::Dump", 16);
  void* item = heap.Alloc(false);
  std::ostringstream text;
  StatsOf(heap).Dump(text);
  EXPECT_EQ(text.str(),
            "<Heap name = \"HeapTest::Dump\"\n"
            "      itemSize = \"32\"\n"
            "      minItemsInPage = \"16\"\n"
            "      minPageSize = \"1024\"\n"
            "      itemCount = \"1\"\n"
            "      fullPagesCount = \"0\"\n"
            "      partialPagesCount = \"1\"/>\n");
  heap.Free(item, false);

  Heap<Large> unnamed(nullptr, 16);
  EXPECT_EQ(StatsOf(unnamed).name, "unnamed");
}

TEST(HeapRegistry, DumpStatsWritesEveryHeapInNameOrder) {
  Heap<Large> zebra("HeapTest::Zebra", 16);
  Heap<Small> aardvark("HeapTest::Aardvark", 64);
  void* item = zebra.Alloc(false);

  std::ostringstream withHeader;
  HeapRegistry::Instance().DumpStats("Heaps of the test", withHeader);
  EXPECT_EQ(withHeader.str().rfind("Heaps of the test\n<Heap name = \"", 0), 0u);

  std::ostringstream dump;
  HeapRegistry::Instance().DumpStats("", dump);
  const std::string text = dump.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') % 7, 0);

  // Python's XML parser reads the elements back: the names in order, the numbers as written.
  test::TempFile file("<heaps>" + text + "</heaps>");
  const test::CommandResult parsed = test::RunCommand(
      "python3 -c 'import sys, xml.etree.ElementTree as E\n"
      "for h in E.parse(sys.argv[1]).getroot():\n"
      "    print(h.tag, h.get(\"name\"), h.get(\"itemSize\"), h.get(\"itemCount\"))' " +
      file.Path());
  ASSERT_EQ(parsed.status, 0);
  std::vector<std::string> names;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, name;
    words >> tag >> name;
    EXPECT_EQ(tag, "Heap");
    names.push_back(name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(parsed.out.find("HeapTest::Aardvark 8 0\n"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("HeapTest::Zebra 32 1\n"), std::string::npos) << parsed.out;
  zebra.Free(item, false);
}

TEST(HeapRegistry, ASecondHeapOfATakenNameIsNeitherAddedNorRemoving) {
  auto first = std::make_unique<Heap<Large>>("HeapTest::Twice", 16);
  void* item = first->Alloc(false);
  {
    Heap<Large> second("HeapTest::Twice", 16);
    void* secondsItem = second.Alloc(false);
    EXPECT_FALSE(HeapRegistry::Instance().IsValidPtr(secondsItem));
    second.Free(secondsItem, false);
  }
  EXPECT_TRUE(HeapRegistry::Instance().IsValidPtr(item));
  first->Free(item, false);
  first.reset();
  std::ostringstream dump;
  HeapRegistry::Instance().DumpStats("", dump);
  EXPECT_EQ(dump.str().find("HeapTest::Twice"), std::string::npos);
}

TEST(Heap, DestroyingAHeapWithItemsInUseReportsTheLeak) {
  RecordingAllocator recording;
  const std::pair<const char*, std::string> cases[] = {
      {"HeapTest::Leaky", "HeapTest::Leaky : 3\n"},
      {nullptr, "ostrel::util::(anonymous namespace)::Large : 3\n"},
  };
  for (const auto& [name, report] : cases) {
    test::GlobalSink global;
    auto heap = std::make_unique<Heap<Large>>(name, 16, recording);
    for (int i = 0; i < 3; ++i) heap->Alloc(false);
    heap.reset();
    // Written before the destructor returned: no flush needed.
    const auto written = global.sink->Records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].message, report);
    EXPECT_EQ(written[0].level, LoggerMgr::Error);
    EXPECT_NE(written[0].header.find("Heap.h:ostrel::util::Heap<"), std::string::npos);
    EXPECT_NE(written[0].header.find(">::~Heap:"), std::string::npos);
  }
  // The pages of the items in use stay allocated.
  EXPECT_EQ(recording.LiveBlocks(), 2u);

  test::GlobalSink global;
  auto clean = std::make_unique<Heap<Large>>("HeapTest::Clean", 16);
  clean->Free(clean->Alloc(false), false);
  clean.reset();
  EXPECT_TRUE(global.Written().empty());
}

TEST(Heap, ClassOperatorsUseTheTypesHeap) {
  Heap<Job>& heap = Heap<Job>::Instance();
  EXPECT_EQ(&heap, &Heap<Job>::Instance());
  const std::size_t before = StatsOf(heap).itemCount;

  Job* job = new Job(7);
  Job* quiet = new (std::nothrow) Job(8);
  EXPECT_TRUE(heap.IsValidPtr(job));
  EXPECT_TRUE(HeapRegistry::Instance().IsValidPtr(quiet));
  EXPECT_EQ(StatsOf(heap).itemCount, before + 2);
  EXPECT_EQ(StatsOf(heap).name, "HeapTest::Job");
  EXPECT_EQ(StatsOf(heap).minItemsInPage, 16u);

  alignas(Job) char storage[sizeof(Job)];
  Job* placed = new (storage) Job(9);
  EXPECT_EQ(static_cast<void*>(placed), storage);
  EXPECT_EQ(StatsOf(heap).itemCount, before + 2);

  // The library's release operator reports a foreign pointer; the non-throwing one ignores it.
  // The compiler sees the foreign pointer as well and would refuse the deliberate call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  ExpectException([&] { Job::operator delete(placed); }, 87, FormatErrorCode(87));
  Job::operator delete(placed, std::nothrow);
#pragma GCC diagnostic pop

  delete job;
  delete quiet;
  EXPECT_EQ(StatsOf(heap).itemCount, before);
}

TEST(Heap, ThreadsShareATypesHeap) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<Job*> live;
      ui64 state = 0x9E3779B97F4A7C15ULL * (t + 1);
      for (int step = 0; step < kSteps; ++step) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        if (live.empty() || (state >> 62) != 0) {
          live.push_back(new Job(static_cast<ui64>(t) << 32 | static_cast<ui64>(step)));
        }
        if (live.size() > 300 || (state >> 63) == 0) {
          const std::size_t index = (state >> 20) % live.size();
          ASSERT_TRUE(live[index]->Intact());
          delete live[index];
          live[index] = live.back();
          live.pop_back();
        }
      }
      for (Job* job : live) {
        ASSERT_TRUE(job->Intact());
        delete job;
      }
    });
  }
  // The registry walks the heaps meanwhile (its lock first, then each heap's).
  std::thread observer([&] {
    while (!done) {
      std::ostringstream sink;
      HeapRegistry::Instance().DumpStats("", sink);
      HeapRegistry::Instance().IsValidPtr(&sink);
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  observer.join();
  ExpectPages(Heap<Job>::Instance(), 0, 0, 0);
}

// A type whose heap is made by the fork test alone.
struct Fresh {
  OSTREL_UTIL_DECLARE_HEAP(HeapTest::Fresh, 16)
  ui64 words[2];
};

void UseFreshHeap() { Heap<Fresh>::Instance().Free(Heap<Fresh>::Instance().Alloc(false), false); }

// A stream whose writes wait until it is released: HeapRegistry::DumpStats holds the registry's
// lock meanwhile.
class HeldStream : public std::streambuf {
 public:
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};

 protected:
  int overflow(int c) override {
    Wait();
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize count) override {
    Wait();
    return count;
  }

 private:
  void Wait() {
    holding = true;
    while (!released) std::this_thread::yield();
  }
};

// Set by a fork handler of the test's own; it runs before the library's, which were registered
// earlier.
std::atomic<bool> forkStarted{false};

TEST(Heap, AChildForkedWhileATypesHeapIsBeingMadeCanUseIt) {
  static const bool registered =
      pthread_atfork([] { forkStarted = true; }, nullptr, nullptr) == 0;
  ASSERT_TRUE(registered);
  // A stats dump holds the registry's lock, so the maker stays inside the making of the heap
  // (which adds it to the registry) until the fork has begun.
  HeldStream held;
  std::ostream heldStream(&held);
  std::thread dumper([&] { HeapRegistry::Instance().DumpStats("held", heldStream); });
  while (!held.holding) std::this_thread::yield();
  std::thread maker(&UseFreshHeap);
  // Only gives the maker time to get stuck inside; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  forkStarted = false;
  std::thread releaser([&] {
    while (!forkStarted) std::this_thread::yield();
    held.released = true;
  });

  int status = 0;
  const bool succeeded = test::ForkedChildSucceeds(UseFreshHeap, status);
  releaser.join();
  maker.join();
  dumper.join();
  EXPECT_TRUE(succeeded) << "status " << status;
}

}  // namespace
}  // namespace util
}  // namespace ostrel
