/*
 * Turns scalars, strings and counts into bytes for Write and back into values from Read. Scalars
 * go through WriteScalar or ReadScalar, which swap multi-byte values when the stream's endianness
 * differs from the host's, then through WriteExact or ReadExact, which throw when the number of
 * bytes moved is not the number asked for. Counts travel as SizeT, a variable-length form of 1 to
 * 9 bytes. Values carry no tags, so a reader must ask for them in the order they were written and
 * with the same endianness.
 */
#include "ostrel/util/Serializer.h"

#include <algorithm>
#include <cstring>

#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

namespace {

constexpr const char* WRITE_VALUE = "Write (&value, %zu) != %zu";
constexpr const char* READ_VALUE = "Read (&value, %zu) != %zu";

// Writes a scalar's bytes as they lie in memory, reversed when the stream's order is not the
// host's. The bytes are reversed in a byte array, never in a float, so no bit pattern changes.
template <typename T>
void WriteScalar(Serializer& serializer, T value, bool ordered, const char* format) {
  ui8 bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // Single-byte callers pass ordered as false, since they have no byte order to swap.
  if (ordered && serializer.endianness != HostEndian) std::reverse(bytes, bytes + sizeof(T));
  serializer.WriteExact(bytes, sizeof(T), format);
}

template <typename T>
T ReadScalar(Serializer& serializer, bool ordered, const char* format) {
  ui8 bytes[sizeof(T)];
  serializer.ReadExact(bytes, sizeof(T), format);
  if (ordered && serializer.endianness != HostEndian) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Bytes of a zero-terminated string with its terminator. 87 for a null pointer.
template <typename Char>
std::size_t ZeroTerminatedSize(const Char* value) {
  if (value == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  return (std::char_traits<Char>::length(value) + 1) * sizeof(Char);
}

// One character per Read up to and including the terminator, which must fit in capacity.
template <typename Char>
void ReadZeroTerminated(Serializer& serializer, Char* value, std::size_t capacity,
                        const char* format) {
  if (value == nullptr || capacity == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  for (std::size_t i = 0; i < capacity; ++i) {
    // Reading one character at a time leaves whatever follows the terminator in the stream for the
    // next read.
    value[i] = ReadScalar<Char>(serializer, sizeof(Char) > 1, format);
    if (value[i] == 0) return;
  }
  // No terminator turned up within capacity. With a capacity of 4 and "abcdef" in the stream, four
  // characters are consumed and the buffer ends as "abc" before the throw.
  value[capacity - 1] = 0;
  OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INSUFFICIENT_BUFFER);
}

// n of the encoding: 1 to 8 bytes of the short form; above 8 (up to 10) means the long form.
std::size_t EncodedSize(ui64 value) noexcept {
  // The | 1 keeps the builtin away from 0, for which its result is undefined, and makes 0 take one
  // byte. A byte of the short form accounts for 7 value bits: 300 has its highest bit at 8, so 8 /
  // 7 + 1 = 2 bytes.
  const std::size_t highestBit = 63 - static_cast<std::size_t>(__builtin_clzll(value | 1));
  return highestBit / 7 + 1;
}

}  // namespace

std::size_t SizeT::Size(ui64 value) noexcept {
  // From 2^56 up, EncodedSize gives 9 or 10, but the long form is a zero byte plus 8 value bytes
  // in both cases.
  return std::min<std::size_t>(EncodedSize(value), 9);
}

OSTREL_UTIL_IMPLEMENT_HEAP(SizeT)

void Serializer::WriteExact(const void* buffer, std::size_t count, const char* format) {
  // An empty write does not reach Write, so the buffer may be null when count is 0.
  if (count != 0 && Write(buffer, count) != count) ThrowShort(format, count);
}

void Serializer::ReadExact(void* buffer, std::size_t count, const char* format) {
  if (count != 0 && Read(buffer, count) != count) ThrowShort(format, count);
}

void Serializer::ThrowShort(const char* format, std::size_t count) {
  // A format needs exactly two %zu; both receive the requested count.
  OSTREL_UTIL_THROW_MESSAGE(format, count, count);
}

bool Serializer::CanHold(std::size_t count, std::size_t unitSize) const {
  // The limits below are divided, rather than count multiplied, so that a huge count taken from
  // the stream cannot overflow. With 10 bytes unread and units of 4, at most 2 units pass.
  // unitSize must not be 0.
  const std::size_t unread = GetUnreadCount();
  return count <= MAX_READ_COUNT / unitSize &&
         (unread == UNKNOWN_COUNT || count <= unread / unitSize);
}

Serializer& Serializer::WriteBody(const void* data, std::size_t count, const char* format) {
  *this << SizeT(count);
  WriteExact(data, count, format);
  return *this;
}

Serializer& Serializer::operator<<(Endianness value) { return *this << static_cast<ui8>(value); }

Serializer& Serializer::operator<<(bool value) {
  WriteScalar<ui8>(*this, value ? 1 : 0, false, "Write (&b, %zu) != %zu");
  return *this;
}

Serializer& Serializer::operator<<(char16_t value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(i8 value) {
  WriteScalar(*this, value, false, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(ui8 value) {
  WriteScalar(*this, value, false, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(i16 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(ui16 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(i32 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(ui32 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(i64 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(ui64 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(f32 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

Serializer& Serializer::operator<<(f64 value) {
  WriteScalar(*this, value, true, WRITE_VALUE);
  return *this;
}

// Short form: ((v << 1) | 1) << (n - 1), n bytes least significant first, so the lowest set bit
// of the first byte tells the count. Long form: a zero byte, then v in stream order.
Serializer& Serializer::operator<<(const SizeT& value) {
  // 300 needs n = 2: ((300 << 1) | 1) << 1 = 1202 = 0x04B2, written as B2 04. With n = 8 the value
  // is below 2^56, so the shifts still fit in 64 bits.
  const std::size_t n = EncodedSize(value.value);
  if (n > 8) return *this << static_cast<ui8>(0) << value.value;
  const ui64 word = ((value.value << 1) | 1) << (n - 1);
  for (std::size_t i = 0; i < n; ++i) *this << static_cast<ui8>(word >> (8 * i));
  return *this;
}

Serializer& Serializer::operator<<(const char* value) {
  // Size counts the terminator, so it goes out as well and ReadCString knows where to stop. A null
  // pointer throws there.
  const std::size_t count = Size(value);
  WriteExact(value, count, "Write (value, %zu) != %zu");
  return *this;
}

Serializer& Serializer::operator<<(const char16_t* value) {
  // Size gives bytes; halving it gives 16-bit units, terminator included, which are written one by
  // one so that each gets the stream's byte order.
  const std::size_t units = Size(value) / 2;
  for (std::size_t i = 0; i < units; ++i) *this << value[i];
  return *this;
}

Serializer& Serializer::operator<<(const std::u16string& value) {
  *this << SizeT(value.size());
  // The prefix above counts 16-bit units, not bytes, and no terminator follows the text.
  for (const char16_t ch : value) WriteScalar(*this, ch, true, "Write (&ch, %zu) != %zu");
  return *this;
}

Serializer& Serializer::operator<<(const std::pair<std::string, std::string>& value) {
  return *this << value.first << value.second;
}

Serializer& Serializer::operator>>(Endianness& value) {
  value = static_cast<Endianness>(ReadScalar<ui8>(*this, false, READ_VALUE));
  return *this;
}

Serializer& Serializer::operator>>(bool& value) {
  // Only a byte of 1 reads as true; any other value gives false.
  value = ReadScalar<ui8>(*this, false, "Read (&b, %zu) != %zu") == 1;
  return *this;
}

Serializer& Serializer::operator>>(char16_t& value) {
  value = ReadScalar<char16_t>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(i8& value) {
  value = ReadScalar<i8>(*this, false, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(ui8& value) {
  value = ReadScalar<ui8>(*this, false, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(i16& value) {
  value = ReadScalar<i16>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(ui16& value) {
  value = ReadScalar<ui16>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(i32& value) {
  value = ReadScalar<i32>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(ui32& value) {
  value = ReadScalar<ui32>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(i64& value) {
  value = ReadScalar<i64>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(ui64& value) {
  value = ReadScalar<ui64>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(f32& value) {
  value = ReadScalar<f32>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(f64& value) {
  value = ReadScalar<f64>(*this, true, READ_VALUE);
  return *this;
}

Serializer& Serializer::operator>>(SizeT& value) {
  ui8 first;
  *this >> first;
  // The short form always sets a bit in its first byte, so zero can only mean the long form.
  if (first == 0) return *this >> value.value;
  // The bytes B2 04 start with one trailing zero bit, so n = 2; the word 0x04B2 = 1202 shifted
  // right by 2 is 300 again.
  const std::size_t n = static_cast<std::size_t>(__builtin_ctz(first)) + 1;
  ui64 word = first;
  for (std::size_t i = 1; i < n; ++i) {
    ui8 next;
    *this >> next;
    word |= static_cast<ui64>(next) << (8 * i);
  }
  value.value = word >> n;
  return *this;
}

Serializer& Serializer::operator>>(std::u16string& value) {
  SizeT count;
  *this >> count;
  constexpr const char* format = "Read (&ch, %zu) != %zu";
  // Checked before value is touched or memory reserved, so a count larger than the unread bytes
  // can hold leaves the string as it was.
  if (!CanHold(count, 2)) ThrowShort(format, 2);
  value.clear();
  // When the source cannot tell how much is left, the reserve is capped and the string grows
  // further only as units really arrive.
  value.reserve(GetUnreadCount() == UNKNOWN_COUNT
                    ? std::min<std::size_t>(count, FIRST_READ_STEP / 2)
                    : count.value);
  for (std::size_t i = 0; i < count; ++i) {
    value.push_back(ReadScalar<char16_t>(*this, true, format));
  }
  return *this;
}

Serializer& Serializer::operator>>(std::pair<std::string, std::string>& value) {
  return *this >> value.first >> value.second;
}

Serializer& Serializer::ReadCString(char* value, std::size_t capacity) {
  ReadZeroTerminated(*this, value, capacity, "Read (value, %zu) != %zu");
  return *this;
}

Serializer& Serializer::ReadCString(char16_t* value, std::size_t capacity) {
  ReadZeroTerminated(*this, value, capacity, READ_VALUE);
  return *this;
}

std::size_t Serializer::Size(const char* value) { return ZeroTerminatedSize(value); }

std::size_t Serializer::Size(const char16_t* value) { return ZeroTerminatedSize(value); }

}  // namespace util
}  // namespace ostrel
