#pragma once
// Serializer: the abstract byte stream. A derived class supplies Read and Write (and, when it
// can, GetUnreadCount); the typed operators here fix the library's binary encoding of scalars,
// strings and byte vectors in the stream's byte order, and turn a short transfer into an
// Exception. SizeT is the 1-9 byte variable-length size that prefixes every string and vector.
// No lock: one thread uses a stream at a time; the operators keep no state between calls.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/util/Heap.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

// A byte order. Stored and sent as one byte (the low byte of the value).
enum Endianness : ui32 {
  UnknownEndian = 0,
  LittleEndian = 1,
  BigEndian = 2,
};

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr Endianness HostEndian = LittleEndian;
#else
constexpr Endianness HostEndian = BigEndian;
#endif

// A variable-length unsigned size: values below 2^56 take 1 to 8 bytes whose lowest set bit
// tells their count (never reordered); larger ones a zero byte and 8 bytes in stream order.
// A plain value; instances made with new come from the page heap "SizeT".
struct SizeT {
  ui64 value;

  SizeT(ui64 value_ = 0) noexcept : value(value_) {}
  operator ui64() const noexcept { return value; }

  // Bytes of the encoding of value: 1 to 9.
  static std::size_t Size(ui64 value) noexcept;

  OSTREL_UTIL_DECLARE_HEAP(SizeT, 256)
};

class Serializer {
  template <typename T>
  static constexpr bool IsByte = std::is_same_v<T, i8> || std::is_same_v<T, ui8>;

 public:
  // What GetUnreadCount returns when the stream cannot tell (a pipe, a socket).
  static constexpr std::size_t UNKNOWN_COUNT = std::numeric_limits<std::size_t>::max();
  // The largest string or vector body a stream is trusted to announce, in bytes; no form of
  // this system comes near it.
  static constexpr std::size_t MAX_READ_COUNT = std::size_t(1) << 30;
  // A stream that cannot tell its size delivers a body in doubling steps from this one, so a
  // forged count costs no more memory than the bytes that really arrive.
  static constexpr std::size_t FIRST_READ_STEP = 64 * 1024;

  Endianness endianness;

  explicit Serializer(Endianness endianness_ = HostEndian) noexcept : endianness(endianness_) {}
  virtual ~Serializer() = default;

  // Copies up to count bytes into buffer; fewer means the stream has no more.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Takes up to count bytes from buffer; returns how many were taken.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  // How many bytes Read can still deliver, or UNKNOWN_COUNT. Length prefixes read from the
  // stream are checked against it before the target grows, so a forged count fails early.
  virtual std::size_t GetUnreadCount() const { return UNKNOWN_COUNT; }

  // One Write or Read of exactly count bytes (nothing for 0); a short transfer throws -1 with
  // FormatString (format, count, count).
  void WriteExact(const void* buffer, std::size_t count, const char* format)
      __attribute__((format(printf, 4, 0)));
  void ReadExact(void* buffer, std::size_t count, const char* format)
      __attribute__((format(printf, 4, 0)));

  Serializer& operator<<(Endianness value);
  Serializer& operator<<(bool value);
  Serializer& operator<<(char16_t value);
  Serializer& operator<<(i8 value);
  Serializer& operator<<(ui8 value);
  Serializer& operator<<(i16 value);
  Serializer& operator<<(ui16 value);
  Serializer& operator<<(i32 value);
  Serializer& operator<<(ui32 value);
  Serializer& operator<<(i64 value);
  Serializer& operator<<(ui64 value);
  Serializer& operator<<(f32 value);
  Serializer& operator<<(f64 value);
  Serializer& operator<<(const SizeT& value);
  // The bytes and the terminating zero. 87 for a null pointer.
  Serializer& operator<<(const char* value);
  // The units and the terminating zero unit, each in stream order. 87 for a null pointer.
  Serializer& operator<<(const char16_t* value);
  Serializer& operator<<(const std::u16string& value);
  Serializer& operator<<(const std::pair<std::string, std::string>& value);
  // Other pointers have no form; without this they would turn into a bool.
  template <typename T>
  Serializer& operator<<(const T* value) = delete;
  // Narrow strings with any allocator (std::string, SecureString): SizeT length, then bytes.
  template <typename Allocator>
  Serializer& operator<<(const std::basic_string<char, std::char_traits<char>, Allocator>& value) {
    return WriteBody(value.data(), value.size(), "Write (value.c_str (), %zu) != %zu");
  }
  // Byte vectors with any allocator (std::vector, SecureVector): SizeT count, then bytes.
  template <typename Byte, typename Allocator, typename = std::enable_if_t<IsByte<Byte>>>
  Serializer& operator<<(const std::vector<Byte, Allocator>& value) {
    return WriteBody(value.data(), value.size(), "Write (value.data (), %zu) != %zu");
  }

  Serializer& operator>>(Endianness& value);
  Serializer& operator>>(bool& value);
  Serializer& operator>>(char16_t& value);
  Serializer& operator>>(i8& value);
  Serializer& operator>>(ui8& value);
  Serializer& operator>>(i16& value);
  Serializer& operator>>(ui16& value);
  Serializer& operator>>(i32& value);
  Serializer& operator>>(ui32& value);
  Serializer& operator>>(i64& value);
  Serializer& operator>>(ui64& value);
  Serializer& operator>>(f32& value);
  Serializer& operator>>(f64& value);
  Serializer& operator>>(SizeT& value);
  Serializer& operator>>(std::u16string& value);
  Serializer& operator>>(std::pair<std::string, std::string>& value);
  template <typename Allocator>
  Serializer& operator>>(std::basic_string<char, std::char_traits<char>, Allocator>& value) {
    return ReadBody(value, "Read (&value[0], %zu) != %zu");
  }
  template <typename Byte, typename Allocator, typename = std::enable_if_t<IsByte<Byte>>>
  Serializer& operator>>(std::vector<Byte, Allocator>& value) {
    return ReadBody(value, "Read (value.data (), %zu) != %zu");
  }

  // Zero-terminated strings into a caller's buffer of capacity characters, up to and including
  // the terminator. 87 for a null buffer or a zero capacity; when the terminator does not fit,
  // the buffer keeps a terminator in its last place and 122 is thrown.
  Serializer& ReadCString(char* value, std::size_t capacity);
  Serializer& ReadCString(char16_t* value, std::size_t capacity);
  template <std::size_t N>
  Serializer& operator>>(char (&value)[N]) {
    return ReadCString(value, N);
  }
  template <std::size_t N>
  Serializer& operator>>(char16_t (&value)[N]) {
    return ReadCString(value, N);
  }

  // Bytes a value takes in the stream. The zero-terminated forms throw 87 for a null pointer.
  static std::size_t Size(const char* value);
  static std::size_t Size(const char16_t* value);
  template <typename Allocator>
  static std::size_t Size(
      const std::basic_string<char, std::char_traits<char>, Allocator>& value) noexcept {
    return SizeT::Size(value.size()) + value.size();
  }
  static std::size_t Size(const std::u16string& value) noexcept {
    return SizeT::Size(value.size()) + 2 * value.size();
  }
  template <typename Byte, typename Allocator, typename = std::enable_if_t<IsByte<Byte>>>
  static std::size_t Size(const std::vector<Byte, Allocator>& value) noexcept {
    return SizeT::Size(value.size()) + value.size();
  }
  static constexpr std::size_t Size(Endianness) noexcept { return 1; }
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  static constexpr std::size_t Size(T) noexcept {
    return sizeof(T);
  }

 private:
  Serializer& WriteBody(const void* data, std::size_t count, const char* format)
      __attribute__((format(printf, 4, 0)));
  // Whether the stream can still hold count units of unitSize bytes within MAX_READ_COUNT.
  bool CanHold(std::size_t count, std::size_t unitSize) const;
  [[noreturn]] static void ThrowShort(const char* format, std::size_t count)
      __attribute__((format(printf, 1, 0)));

  // A SizeT count, then the body (one Read when the stream tells its size); a count that cannot
  // be there throws as the short read would, before the target grows.
  template <typename Container>
  __attribute__((format(printf, 3, 0))) Serializer& ReadBody(Container& value, const char* format) {
    SizeT count;
    *this >> count;
    if (!CanHold(count, 1)) ThrowShort(format, count);
    if (count == 0) {
      value.clear();
      return *this;
    }
    std::size_t step = GetUnreadCount() == UNKNOWN_COUNT ? FIRST_READ_STEP : count.value;
    for (std::size_t done = 0; done < count; step *= 2) {
      const std::size_t next = done + std::min(step, count - done);
      value.resize(next);
      if (Read(&value[done], next - done) != next - done) ThrowShort(format, count);
      done = next;
    }
    return *this;
  }
};

}  // namespace util
}  // namespace ostrel
