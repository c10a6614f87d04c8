#pragma once
// RefCounted: the base of shared objects, counted intrusively. The counts live outside the
// object, in a References block from its own page heap, so that a weak holder can still ask
// whether the object is alive after it was deleted. Classes that combine several bases derive
// from RefCounted as a virtual base. Counting is atomic: any thread may add and release
// references; one SharedPtr object is not to be changed by two threads at once.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "ostrel/util/Heap.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class RefCounted {
 public:
  // The counts of one object. Born with weak 1 (the object's own) and shared 0; returned to
  // its heap when weak reaches 0.
  struct References {
    OSTREL_UTIL_DECLARE_HEAP(RefCounted::References, 256)

    std::atomic<ui32> weak{1};    // weak holders, plus one while the object exists
    std::atomic<ui32> shared{0};  // owning references

    void AddWeakRef() { weak.fetch_add(1); }
    // Drops a weak reference; the last one returns the block to its heap.
    void ReleaseWeakRef();
    // Turns a weak reference into a shared one; false (and nothing changed) once shared is 0,
    // so a dead or dying object is never revived.
    bool TryAddSharedRef();
  };

  // Holds one shared reference to a T (a class derived from RefCounted).
  template <typename T>
  class SharedPtr;

  // Takes a fresh References block; Exception 8 when its heap has no memory.
  RefCounted();
  // A copy is a new object with counts of its own.
  RefCounted(const RefCounted&);
  RefCounted& operator=(const RefCounted&) { return *this; }
  // Reports an object destroyed while still shared, then drops the object's weak reference.
  virtual ~RefCounted();

  // Called when the last shared reference goes: deletes the object through its virtual
  // destructor, so the class's own release operator receives the memory.
  virtual void DeleteSelf();

  void AddRef() { references->shared.fetch_add(1); }
  // Returns the new count; the release that takes it to 0 calls DeleteSelf.
  ui32 Release();

  // For weak holders: AddWeakRef before keeping it past the object's life.
  References* GetReferences() const { return references; }

 private:
  References* const references;
};

template <typename T>
class RefCounted::SharedPtr {
 public:
  SharedPtr() noexcept = default;
  SharedPtr(std::nullptr_t) noexcept {}
  // Adds a reference to a non-null object.
  explicit SharedPtr(T* ptr_) : ptr(ptr_) {
    if (ptr != nullptr) Base(ptr)->AddRef();
  }
  SharedPtr(const SharedPtr& other) : SharedPtr(other.ptr) {}
  SharedPtr(SharedPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  SharedPtr(const SharedPtr<U>& other) : SharedPtr(other.Get()) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  SharedPtr(SharedPtr<U>&& other) noexcept : ptr(other.Detach()) {}
  ~SharedPtr() { Reset(); }

  SharedPtr& operator=(SharedPtr other) noexcept {
    std::swap(ptr, other.ptr);
    return *this;
  }

  // Releases the held reference, if any; the pointer is null before the object may go.
  void Reset() {
    if (ptr != nullptr) Base(std::exchange(ptr, nullptr))->Release();
  }

  T* Get() const noexcept { return ptr; }
  T* operator->() const noexcept { return ptr; }
  T& operator*() const noexcept { return *ptr; }
  explicit operator bool() const noexcept { return ptr != nullptr; }

  friend bool operator==(const SharedPtr& a, const SharedPtr& b) { return a.ptr == b.ptr; }
  friend bool operator!=(const SharedPtr& a, const SharedPtr& b) { return a.ptr != b.ptr; }

 private:
  template <typename U>
  friend class SharedPtr;

  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(ptr, nullptr); }
  // The RefCounted part, through the virtual base.
  static RefCounted* Base(T* object) { return object; }

  T* ptr = nullptr;
};

}  // namespace util
}  // namespace ostrel
