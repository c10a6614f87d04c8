#include "ostrel/util/IdString.h"

#include <array>
#include <ostream>
#include <utility>

#include "Hex.h"
#include "ostrel/util/GUID.h"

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

IdString::IdString(const GUID& guid) noexcept : length(2 * GUID::SIZE) {
  for (std::size_t i = 0; i < GUID::SIZE; ++i) {
    std::memcpy(inlineText + 2 * i, &HEX_PAIRS[2 * std::size_t{guid.data[i]}], 2);
  }
  inlineText[length] = '\0';
}

IdString& IdString::operator=(const IdString& other) {
  if (this == &other) return *this;
  if (!other.IsInline()) return *this = IdString(other);
  FreeHeap();
  // The whole inline buffer: a copy of fixed size, which needs no loop or call.
  std::memcpy(inlineText, other.inlineText, sizeof inlineText);
  length = other.length;
  return *this;
}

IdString& IdString::operator=(std::string_view text) {
  if (text.size() > INLINE_CAPACITY) return *this = IdString(text);
  // Within the object: nothing to allocate, so nothing can fail half-way. The text may lie in
  // this id's own storage: it is moved before a heap text is let go.
  char* const heap = IsInline() ? nullptr : heapText;
  if (!text.empty()) std::memmove(inlineText, text.data(), text.size());
  inlineText[text.size()] = '\0';
  length = text.size();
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
