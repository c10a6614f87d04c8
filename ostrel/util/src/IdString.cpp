#include "ostrel/util/IdString.h"

#include <array>
#include <ostream>
#include <utility>

#include "Hex.h"
#include "SpinBackoff.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

namespace {

static_assert(2 * GUID::SIZE == IdString::INLINE_CAPACITY, "a GUID's text fits inside");

// "000102...feff": the two lower-case hex digits of every byte value, so a byte is one copy.
constexpr std::array<char, 512> MakeHexPairs() {
  std::array<char, 512> pairs{};
  for (std::size_t i = 0; i < 256; ++i) {
    pairs[2 * i] = LowerHexDigits[i >> 4];
    pairs[2 * i + 1] = LowerHexDigits[i & 0x0F];
  }
  return pairs;
}

constexpr std::array<char, 512> HEX_PAIRS = MakeHexPairs();

}  // namespace

IdString::IdString(const GUID& guid_) noexcept : length(2 * GUID::SIZE), form(GUID_BYTES) {
  static_assert(sizeof guid == GUID::SIZE, "room for a GUID's bytes");
  std::memcpy(guid, guid_.data, sizeof guid);
}

void IdString::WriteGuidText() const noexcept {
  unsigned char expected = GUID_BYTES;
  if (form.compare_exchange_strong(expected, GUID_WRITING, std::memory_order_acquire)) {
    for (std::size_t i = 0; i < GUID::SIZE; ++i) {
      std::memcpy(inlineText + 2 * i, &HEX_PAIRS[2 * std::size_t{guid[i]}], 2);
    }
    inlineText[2 * GUID::SIZE] = '\0';
    form.store(GUID_WITH_TEXT, std::memory_order_release);
    return;
  }
  // Another reader is writing the same digits, a few dozen instructions.
  ui32 rounds = 1;
  while (form.load(std::memory_order_acquire) == GUID_WRITING) SpinBackOff(rounds, SpinLock::DEFAULT_MAX_PAUSE_BEFORE_YIELD);
}

void IdString::TakeGuidFrom(const IdString& other) noexcept {
  length = 2 * GUID::SIZE;
  std::memcpy(guid, other.guid, sizeof guid);
  if (other.form.load(std::memory_order_acquire) == GUID_WITH_TEXT) {
    std::memcpy(inlineText, other.inlineText, sizeof inlineText);
    form.store(GUID_WITH_TEXT, std::memory_order_relaxed);
  } else {
    form.store(GUID_BYTES, std::memory_order_relaxed);
  }
}

void IdString::CopyFrom(const IdString& other) {
  if (other.HasGuid()) {
    TakeGuidFrom(other);
  } else {
    Assign(other.View());
  }
}

IdString& IdString::operator=(const IdString& other) {
  if (this == &other) return *this;
  if (!other.HasGuid() && !other.IsInline()) return *this = IdString(other);
  FreeHeap();
  if (other.HasGuid()) {
    TakeGuidFrom(other);
    return *this;
  }
  // The whole inline buffer: a copy of fixed size, which needs no loop or call.
  std::memcpy(inlineText, other.inlineText, sizeof inlineText);
  length = other.length;
  form.store(TEXT, std::memory_order_relaxed);
  return *this;
}

IdString& IdString::operator=(std::string_view text) {
  if (text.size() > INLINE_CAPACITY) return *this = IdString(text);
  // Within the object: nothing to allocate, so nothing can fail half-way. The text may lie in
  // this id's own storage: it is moved before a heap text is let go.
  char* const heap = IsInline() ? nullptr : heapText;
  if (text.size() == INLINE_CAPACITY) {
    // A GUID's text, the common case (a run loop's id given to each job): a move of fixed size,
    // which needs no call.
    std::memmove(inlineText, text.data(), INLINE_CAPACITY);
  } else if (!text.empty()) {
    std::memmove(inlineText, text.data(), text.size());
  }
  inlineText[text.size()] = '\0';
  length = text.size();
  form.store(TEXT, std::memory_order_relaxed);
  delete[] heap;
  return *this;
}

IdString& IdString::operator=(IdString&& other) noexcept {
  if (this != &other) {
    FreeHeap();
    TakeFrom(other);
  }
  return *this;
}

void IdString::TakeFrom(IdString& other) noexcept {
  if (other.HasGuid()) {
    TakeGuidFrom(other);
    return;
  }
  form.store(TEXT, std::memory_order_relaxed);
  length = other.length;
  if (IsInline()) {
    std::memcpy(inlineText, other.inlineText, length + 1);
  } else {
    heapText = other.heapText;
    other.length = 0;
    other.inlineText[0] = '\0';
  }
}

void IdString::Assign(std::string_view text) {
  char* target = inlineText;
  if (text.size() > INLINE_CAPACITY) {
    heapText = new char[text.size() + 1];
    target = heapText;
  }
  length = text.size();
  if (length != 0) std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

std::ostream& operator<<(std::ostream& stream, const IdString& id) {
  return stream.write(id.data(), static_cast<std::streamsize>(id.size()));
}

}  // namespace util
}  // namespace ostrel
