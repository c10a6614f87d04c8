#pragma once
// IdString: the text of an identifier, such as a job's id. Texts of up to 32 characters (the hex
// digits of a GUID) live inside the object, so such ids are made, copied and compared without
// allocating; longer texts go to the heap. Reads like a std::string where ids are used: converts
// to one, compares with one, joins with text. A plain value: one object is not to be changed by
// two threads at once.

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
  IdString(const IdString& other) : IdString(other.View()) {}
  IdString(IdString&& other) noexcept { TakeFrom(other); }
  IdString& operator=(const IdString& other);
  IdString& operator=(IdString&& other) noexcept;
  IdString& operator=(std::string_view text);
  IdString& operator=(const std::string& text) { return *this = std::string_view(text); }
  IdString& operator=(const char* text) { return *this = std::string_view(text); }
  ~IdString() { FreeHeap(); }

  const char* c_str() const noexcept { return IsInline() ? inlineText : heapText; }
  const char* data() const noexcept { return c_str(); }
  std::size_t size() const noexcept { return length; }
  bool empty() const noexcept { return length == 0; }
  std::string_view View() const noexcept { return std::string_view(c_str(), length); }
  operator std::string() const { return std::string(c_str(), length); }

  friend bool operator==(const IdString& a, const IdString& b) noexcept {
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
  bool IsInline() const noexcept { return length <= INLINE_CAPACITY; }
  // Takes text; the object holds nothing of its own before.
  void Assign(std::string_view text);
  // Takes other's text, leaving other empty; the object holds nothing of its own before.
  void TakeFrom(IdString& other) noexcept;
  void FreeHeap() noexcept {
    if (!IsInline()) delete[] heapText;
  }

  std::size_t length = 0;
  union {
    // NUL-terminated, while length <= INLINE_CAPACITY. Always wholly set, so that it can be
    // copied whole.
    char inlineText[INLINE_CAPACITY + 1] = {};
    char* heapText;  // NUL-terminated, otherwise
  };
};

}  // namespace util
}  // namespace ostrel
