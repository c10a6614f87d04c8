/*
 * Pins down the life cycle of reference-counted objects and of the separate counts block that
 * belongs to each. Heap item counts taken before and after show when memory goes back, while a
 * counter owned by the test shows when the object itself dies. The block outlives its object as
 * long as a weak holder remains, so tests that read counts after destruction first take a weak
 * reference. The last tests run threads against one object to check that no count is lost and that
 * a dead object is never revived.
 */
#include "ostrel/util/RefCounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"

namespace ostrel {
namespace util {
namespace refcounted_test {

// A shared class with its own page heap.
struct Pooled : virtual RefCounted {
  OSTREL_UTIL_DECLARE_HEAP(RefCountedTest::Pooled, 16)
  ui64 payload[3] = {};
};
OSTREL_UTIL_IMPLEMENT_HEAP(Pooled)

}  // namespace refcounted_test

namespace {

using refcounted_test::Pooled;

using ReferencesHeap = Heap<RefCounted::References>;

// Counts its destructions.
struct Counted : virtual RefCounted {
  // The counter is kept by reference and must outlive the object. A copy-constructed object adds
  // to the same counter.
  explicit Counted(std::atomic<int>& destroyed_) : destroyed(destroyed_) {}
  ~Counted() override { ++destroyed; }
  std::atomic<int>& destroyed;
};

// Two bases that share the one count of their object.
struct Left : virtual RefCounted {};
struct Right : virtual RefCounted {};
// Without virtual inheritance this object would hold three RefCounted parts, and converting it to
// RefCounted would be ambiguous.
struct Both : Counted, Left, Right {
  explicit Both(std::atomic<int>& destroyed_) : Counted(destroyed_) {}
};


// The cast to a reference throws std::bad_cast if the heap gives another kind of statistics, which
// fails the test instead of reading a wrong field. The local keeps the statistics alive while the
// count is read.
std::size_t ItemsInUse(const HeapRegistry::Diagnostics& heap) {
  const auto stats = heap.GetStats();
  return dynamic_cast<const HeapStats&>(*stats).itemCount;
}

// Goes through the object to reach its block, so the object must still be alive.
ui32 Shared(const RefCounted& object) { return object.GetReferences()->shared; }

TEST(RefCounted, ReferencesComeFromTheirOwnHeap) {
  ReferencesHeap& heap = ReferencesHeap::Instance();
  const auto stats = heap.GetStats();
  const HeapStats& references = dynamic_cast<const HeapStats&>(*stats);
  EXPECT_EQ(references.name, "RefCounted::References");
  EXPECT_EQ(references.itemSize, 8u);
  EXPECT_EQ(references.minItemsInPage, 256u);
  EXPECT_EQ(references.minPageSize, 4096u);
}

TEST(RefCounted, AnObjectNeverSharedGoesQuietlyWithItsBlock) {
  test::GlobalSink global;
  // The heap is shared by the process and may already hold blocks, so checks compare with this
  // starting count.
  const std::size_t before = ItemsInUse(ReferencesHeap::Instance());
  {
    std::atomic<int> destroyed{0};
    Counted onStack(destroyed);
    RefCounted::References* references = onStack.GetReferences();
    EXPECT_TRUE(ReferencesHeap::Instance().IsValidPtr(references));
    // The object itself holds one weak reference on its block from the start, while the shared
    // count stays at zero until a pointer or AddRef takes one.
    EXPECT_EQ(references->weak, 1u);
    EXPECT_EQ(references->shared, 0u);
    EXPECT_EQ(ItemsInUse(ReferencesHeap::Instance()), before + 1);

    // A copy is another object with counts of its own.
    Counted copy(onStack);
    EXPECT_NE(copy.GetReferences(), references);
  }
  EXPECT_EQ(ItemsInUse(ReferencesHeap::Instance()), before);
  EXPECT_TRUE(global.Written().empty());
}

TEST(RefCounted, SharedPointersDeleteTheObjectOnce) {
  std::atomic<int> destroyed{0};
  {
    RefCounted::SharedPtr<Counted> first(new Counted(destroyed));
    EXPECT_EQ(Shared(*first), 1u);
    {
      RefCounted::SharedPtr<Counted> copy(first);
      EXPECT_EQ(Shared(*first), 2u);
      RefCounted::SharedPtr<RefCounted> base(copy);  // to a base
      EXPECT_EQ(Shared(*first), 3u);
      RefCounted::SharedPtr<Counted> moved(std::move(copy));
      // A move hands its reference over: the source becomes empty and the count stays at three.
      EXPECT_FALSE(copy);
      EXPECT_EQ(Shared(*first), 3u);
      moved = first;  // same object
      // Assigning a pointer to the object it already holds, itself included, must leave the count
      // as it was.
      moved = moved;
      EXPECT_EQ(Shared(*first), 3u);
      base.Reset();
      // The second Reset finds an empty pointer and must not release again, or the count would
      // fall to 1 instead of 2.
      base.Reset();
      EXPECT_EQ(Shared(*first), 2u);
    }
    EXPECT_EQ(Shared(*first), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);

  RefCounted::SharedPtr<Counted> empty;
  RefCounted::SharedPtr<Counted> null(nullptr);
  EXPECT_EQ(empty, null);
  empty.Reset();
}

TEST(RefCounted, BasesOfOneObjectShareOneCount) {
  std::atomic<int> destroyed{0};
  Both* object = new Both(destroyed);
  RefCounted::SharedPtr<Left> left(object);
  RefCounted::SharedPtr<Right> right(object);
  EXPECT_EQ(Shared(*left), 2u);
  EXPECT_EQ(left->GetReferences(), right->GetReferences());
  // Takes the count from 2 to 1. The next Reset destroys the whole object through a Right pointer,
  // which reaches the Counted destructor because destructors here are virtual.
  left.Reset();
  EXPECT_EQ(destroyed, 0);
  right.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, DeleteSelfReturnsTheMemoryToTheClassHeap) {
  Heap<Pooled>& heap = Heap<Pooled>::Instance();
  const std::size_t before = ItemsInUse(heap);
  RefCounted::SharedPtr<Pooled> pooled(new Pooled);
  EXPECT_TRUE(heap.IsValidPtr(pooled.Get()));
  EXPECT_EQ(ItemsInUse(heap), before + 1);
  pooled.Reset();
  EXPECT_EQ(ItemsInUse(heap), before);
}

TEST(RefCounted, WeakHoldersOutliveTheObject) {
  const std::size_t before = ItemsInUse(ReferencesHeap::Instance());
  std::atomic<int> destroyed{0};
  RefCounted::SharedPtr<Counted> object(new Counted(destroyed));
  RefCounted::References* references = object->GetReferences();
  references->AddWeakRef();
  EXPECT_EQ(references->weak, 2u);

  EXPECT_TRUE(references->TryAddSharedRef());
  EXPECT_EQ(references->shared, 2u);
  // Release returns the shared count that is left: 2 becomes 1, and the object lives on.
  EXPECT_EQ(object->Release(), 1u);

  object.Reset();
  EXPECT_EQ(destroyed, 1);
  // The block is intact until the weak holder lets go, and the object cannot come back.
  EXPECT_EQ(references->weak, 1u);
  EXPECT_EQ(references->shared, 0u);
  EXPECT_FALSE(references->TryAddSharedRef());
  // A failed attempt must leave the count at zero, not raised.
  EXPECT_EQ(references->shared, 0u);
  EXPECT_EQ(ItemsInUse(ReferencesHeap::Instance()), before + 1);
  references->ReleaseWeakRef();
  EXPECT_EQ(ItemsInUse(ReferencesHeap::Instance()), before);
}

TEST(RefCounted, DestroyingASharedObjectIsReported) {
  test::GlobalSink global;
  std::atomic<int> destroyed{0};
  Counted* object = new Counted(destroyed);
  object->AddRef();
  object->AddRef();
  // Held past the object, to see that the object let go of its counts block.
  RefCounted::References* references = object->GetReferences();
  references->AddWeakRef();
  // Deletes directly while two shared references are outstanding. The destructor reports the count
  // it finds and still completes, giving up the object's own weak reference, so only the one taken
  // above remains.
  delete object;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(references->weak, 1u);
  references->ReleaseWeakRef();

  // Written before the destructor returned. The base's destructor reports: by then the object
  // is a RefCounted.
  const auto written = global.sink->Records();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].message, "ostrel::util::RefCounted : 2\n");
  EXPECT_EQ(written[0].level, LoggerMgr::Error);
  EXPECT_NE(written[0].header.find(":ostrel::util::RefCounted::~RefCounted:"), std::string::npos);
}

TEST(RefCounted, ThreadsShareAndReleaseConcurrently) {
  std::atomic<int> destroyed{0};
  RefCounted::SharedPtr<Counted> object(new Counted(destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The capture copies the pointer on the main thread, so each worker owns a reference before it
    // starts. The lambda is mutable so that it can reset its copy.
    threads.emplace_back([copy = object]() mutable {
      for (int i = 0; i < 20000; ++i) {
        RefCounted::SharedPtr<Counted> another(copy);
        RefCounted::SharedPtr<RefCounted> base(another);
      }
      copy.Reset();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Eight threads each make 20000 * 2 temporary references, 320000 in all. One lost update would
  // leave a count other than 1 or destroy the object early.
  EXPECT_EQ(Shared(*object), 1u);
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, AWeakHolderNeverRevivesADyingObject) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    Counted* raw = new Counted(destroyed);
    RefCounted::SharedPtr<Counted> owner(raw);
    RefCounted::References* references = raw->GetReferences();
    references->AddWeakRef();
    std::atomic<bool> go{false};
    std::thread weak([&] {
      // Spins until the flag is raised so that the attempts below overlap with the owner's Reset.
      // Repeating for 200 rounds gives the two sides many chances to interleave differently.
      while (!go) {
      }
      // Each success holds the object alive until its own release.
      while (references->TryAddSharedRef()) {
        EXPECT_EQ(destroyed, 0);
        // Only a successful TryAddSharedRef makes this use of raw valid. If the owner has already
        // let go, this call destroys the object and the next attempt ends the loop.
        raw->Release();
      }
    });
    go = true;
    owner.Reset();
    // The thread uses locals of this round by reference and may be the one that destroys the
    // object, so the checks wait for it.
    weak.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(references->TryAddSharedRef());
    references->ReleaseWeakRef();
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
