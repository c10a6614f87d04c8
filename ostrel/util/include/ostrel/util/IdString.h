#pragma once
// IdString: the text of an identifier, such as a job's id. Texts of up to 32 characters (the hex
// digits of a GUID) live inside the object, so such ids are made, copied and compared without
// allocating; longer texts go to the heap. An id made from a GUID keeps its 16 bytes and writes
// their digits only when its text is first read, so ids that nobody reads cost no formatting.
// Reads like a std::string where ids are used: converts to one, compares with one, joins with
// text. A plain value: one object is not to be changed by two threads at once; any number of
// threads may read one at once (the first read of a GUID's text writes it exactly once).

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ostrel {
namespace util {

struct GUID;

class IdString {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 32;

  IdString() noexcept = default;
  // Ids are given as text (implicitly, as they were std::strings).
  IdString(std::string_view text) { Assign(text); }
  IdString(const std::string& text) : IdString(std::string_view(text)) {}
  IdString(const char* text) : IdString(std::string_view(text)) {}
  // The 32 lower-case hex digits of the GUID.
  explicit IdString(const GUID& guid) noexcept;
  IdString(const IdString& other) { CopyFrom(other); }
  IdString(IdString&& other) noexcept { TakeFrom(other); }
  IdString& operator=(const IdString& other);
  IdString& operator=(IdString&& other) noexcept;
  IdString& operator=(std::string_view text);
  IdString& operator=(const std::string& text) { return *this = std::string_view(text); }
  IdString& operator=(const char* text) { return *this = std::string_view(text); }
  ~IdString() { FreeHeap(); }

  const char* c_str() const noexcept { return IsInline() ? InlineText() : heapText; }
  const char* data() const noexcept { return c_str(); }
  std::size_t size() const noexcept { return length; }
  bool empty() const noexcept { return length == 0; }
  std::string_view View() const noexcept { return std::string_view(c_str(), length); }
  operator std::string() const { return std::string(c_str(), length); }

  friend bool operator==(const IdString& a, const IdString& b) noexcept {
    if (a.HasGuid() && b.HasGuid()) return std::memcmp(a.guid, b.guid, sizeof a.guid) == 0;
    return a.View() == b.View();
  }
  friend bool operator==(const IdString& a, const std::string& b) noexcept {
    return a.View() == std::string_view(b);
  }
  friend bool operator==(const std::string& a, const IdString& b) noexcept { return b == a; }
  friend bool operator==(const IdString& a, const char* b) noexcept {
    return a.View() == std::string_view(b);
  }
  friend bool operator==(const char* a, const IdString& b) noexcept { return b == a; }
  friend bool operator!=(const IdString& a, const IdString& b) noexcept { return !(a == b); }
  friend bool operator!=(const IdString& a, const std::string& b) noexcept { return !(a == b); }
  friend bool operator!=(const std::string& a, const IdString& b) noexcept { return !(a == b); }
  friend bool operator!=(const IdString& a, const char* b) noexcept { return !(a == b); }
  friend bool operator!=(const char* a, const IdString& b) noexcept { return !(a == b); }

  friend std::string operator+(const std::string& a, const IdString& b) {
    return a + std::string(b);
  }
  friend std::string operator+(const char* a, const IdString& b) { return a + std::string(b); }
  friend std::string operator+(const IdString& a, const std::string& b) {
    return std::string(a) + b;
  }
  friend std::string operator+(const IdString& a, const char* b) { return std::string(a) + b; }

  friend std::ostream& operator<<(std::ostream& stream, const IdString& id);

 private:
  // What the object holds: plain text, or a GUID's bytes whose text is written on first read.
  enum Form : unsigned char {
    TEXT = 0,
    GUID_BYTES = 1,       // the digits are not written yet
    GUID_WRITING = 2,     // one reader is writing them
    GUID_WITH_TEXT = 3,   // the digits are written
  };

  bool IsInline() const noexcept { return length <= INLINE_CAPACITY; }
  bool HasGuid() const noexcept { return form.load(std::memory_order_relaxed) != TEXT; }
  const char* InlineText() const noexcept {
    const unsigned char current = form.load(std::memory_order_acquire);
    if (current == GUID_BYTES || current == GUID_WRITING) WriteGuidText();
    return inlineText;
  }
  // Writes the GUID's digits into inlineText, or waits while another reader writes them.
  void WriteGuidText() const noexcept;
  // Takes text; the object holds nothing of its own before.
  void Assign(std::string_view text);
  // Takes a copy of other; the object holds nothing of its own before.
  void CopyFrom(const IdString& other);
  // Takes other's text, leaving other empty; the object holds nothing of its own before.
  void TakeFrom(IdString& other) noexcept;
  // Holds the GUID bytes of other, whose text is written again when read.
  void TakeGuidFrom(const IdString& other) noexcept;
  void FreeHeap() noexcept {
    if (!IsInline()) delete[] heapText;
  }

  std::size_t length = 0;
  mutable std::atomic<unsigned char> form{TEXT};
  unsigned char guid[16] = {};  // while form is not TEXT
  union {
    // NUL-terminated, while length <= INLINE_CAPACITY. Always wholly set, so that it can be
    // copied whole. Written by a reader once for a GUID's text.
    mutable char inlineText[INLINE_CAPACITY + 1] = {};
    char* heapText;  // NUL-terminated, otherwise
  };
};

}  // namespace util
}  // namespace ostrel
