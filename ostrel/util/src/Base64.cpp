/*
 * Converts bytes to Base64 text and back. Encoding computes the full text length first, with
 * overflow checks, then sends each character through LineWriter, which adds margins and line
 * feeds. Decoding takes two passes: Validate checks the text and counts its characters, then
 * DecodeValidated writes the bytes without checking again, so it must only be given text that
 * Validate has accepted.
 */
#include "ostrel/util/Base64.h"

#include <array>
#include <cstring>

#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What a text byte is to the decoder: its 6-bit value, or one of these classes.
constexpr ui8 PAD = 64;
// Like PAD and INVALID, this lies above the 6-bit values 0 to 63, so value < PAD picks out the
// data characters.
constexpr ui8 SPACE = 65;
constexpr ui8 INVALID = 66;

constexpr std::array<ui8, 256> MakeDecodeTable() {
  std::array<ui8, 256> table{};
  // Bytes not overwritten below stay invalid, including all those above 127.
  for (auto& entry : table) entry = INVALID;
  for (ui8 i = 0; i < 64; ++i) table[static_cast<ui8>(ALPHABET[i])] = i;
  table['='] = PAD;
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[static_cast<ui8>(c)] = SPACE;
  return table;
}

constexpr std::array<ui8, 256> DECODE = MakeDecodeTable();

void CheckArgument(const void* pointer, std::size_t length) {
  if (pointer == nullptr || length == 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
}

// Emits characters under the line rule: a margin at the start of each line, a line feed after
// every lineLength characters.
class LineWriter {
 public:
  LineWriter(char* output_, std::size_t lineLength_, std::size_t linePad_)
      : output(output_), next(output_), lineLength(lineLength_), linePad(linePad_) {}

  void Put(char c) {
    // The margin waits for a line's first character, so none is left dangling after a last line
    // that is exactly full.
    if (column == 0 && linePad != 0) {
      std::memset(next, ' ', linePad);
      next += linePad;
    }
    *next++ = c;
    // Only characters count towards the line length, not the margin.
    if (++column == lineLength) {
      *next++ = '\n';
      column = 0;
    }
  }

  // Ends a partial last line; returns the count written.
  std::size_t Finish() {
    // At column 0 the last line was full and already has its line feed; another would add a blank
    // line.
    if (column != 0) *next++ = '\n';
    return static_cast<std::size_t>(next - output);
  }

 private:
  char* const output;
  char* next;
  const std::size_t lineLength;
  const std::size_t linePad;
  std::size_t column = 0;
};

// The kept characters of validated text and how many of them are "=".
struct Kept {
  std::size_t count = 0;
  std::size_t pads = 0;

  std::size_t DecodedLength() const { return count == 0 ? 0 : count / 4 * 3 - pads; }
};

Kept Validate(const char* text, std::size_t length) {
  Kept kept;
  for (std::size_t p = 0; p < length; ++p) {
    const ui8 value = DECODE[static_cast<ui8>(text[p])];
    if (value == SPACE) continue;
    // Refuses a third "=" and any data after an "=". Together with the multiple-of-four check
    // below, this leaves "=" only in the last one or two places of the final group.
    if (value == INVALID || (value == PAD && kept.pads == 2) || (value < PAD && kept.pads > 0)) {
      OSTREL_UTIL_THROW_MESSAGE("Invalid input @ %zu", p);
    }
    if (value == PAD) ++kept.pads;
    ++kept.count;
  }
  // Text of whitespace alone passes with a count of 0.
  if (kept.count % 4 != 0) OSTREL_UTIL_THROW_MESSAGE("Invalid count: %zu", kept.count);
  return kept;
}

// Decodes validated text: "=" only ends the last group, so a group yields one byte per
// character after the first that is not "=".
std::size_t DecodeValidated(const char* text, std::size_t length, ui8* output) {
  ui8* next = output;
  ui8 group[4];
  std::size_t filled = 0;
  for (std::size_t p = 0; p < length; ++p) {
    const ui8 value = DECODE[static_cast<ui8>(text[p])];
    if (value == SPACE) continue;
    // For example, "QUI=" gives 16, 20, 8 and PAD: the first byte is 16 << 2 | 20 >> 4 = 65, the
    // second is 4 << 4 | 8 >> 2 = 66, and the PAD ends the loop.
    group[filled++] = value;
    if (filled < 4) continue;
    filled = 0;
    *next++ = static_cast<ui8>(group[0] << 2 | group[1] >> 4);
    if (group[2] == PAD) break;
    *next++ = static_cast<ui8>((group[1] & 15) << 4 | group[2] >> 2);
    if (group[3] == PAD) break;
    *next++ = static_cast<ui8>((group[2] & 3) << 6 | group[3]);
  }
  return static_cast<std::size_t>(next - output);
}

// Marks count bytes written into a buffer made for them.
void SetWritten(Buffer& buffer, std::size_t count) {
  if (count > buffer.length) {
    OSTREL_UTIL_THROW_MESSAGE("Buffer overflow! (%zu, %zu)", buffer.length, count);
  }
  buffer.writeOffset = count;
}

}  // namespace

std::size_t Base64::GetEncodedLength(const void* bytes, std::size_t length,
                                     std::size_t lineLength, std::size_t linePad) {
  CheckArgument(bytes, length);
  // The line count below divides by lineLength.
  if (lineLength == 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  std::size_t characters;
  std::size_t perLine;
  std::size_t margins;
  std::size_t total;
  // Groups and lines are rounded up by testing the remainder, since adding before the division
  // could itself overflow. For 5 bytes with lineLength 4 and linePad 2: 8 characters on 2 lines,
  // each costing 2 spaces and a line feed, so 8 + 2 * 3 = 14.
  if (__builtin_mul_overflow(length / 3 + (length % 3 != 0), 4, &characters) ||
      __builtin_add_overflow(linePad, 1, &perLine) ||
      __builtin_mul_overflow(characters / lineLength + (characters % lineLength != 0), perLine,
                             &margins) ||
      __builtin_add_overflow(characters, margins, &total)) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  return total;
}

// The output needs room for the count GetEncodedLength returns for the same arguments. No
// terminating null is written.
std::size_t Base64::Encode(const void* bytes, std::size_t length, std::size_t lineLength,
                           std::size_t linePad, char* output) {
  GetEncodedLength(bytes, length, lineLength, linePad);  // argument checks
  if (output == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  const ui8* in = static_cast<const ui8*>(bytes);
  LineWriter writer(output, lineLength, linePad);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Bytes 77, 97, 110 split into 19, 22, 5, 46, which are written as "TWFu".
    writer.Put(ALPHABET[in[i] >> 2]);
    writer.Put(ALPHABET[(in[i] & 3) << 4 | in[i + 1] >> 4]);
    writer.Put(ALPHABET[(in[i + 1] & 15) << 2 | in[i + 2] >> 6]);
    writer.Put(ALPHABET[in[i + 2] & 63]);
  }
  // One leftover byte fills two characters, the second padded with four zero bits; two leftover
  // bytes fill three, the last padded with two. "=" completes the group.
  if (length - i == 1) {
    writer.Put(ALPHABET[in[i] >> 2]);
    writer.Put(ALPHABET[(in[i] & 3) << 4]);
    writer.Put('=');
    writer.Put('=');
  } else if (length - i == 2) {
    writer.Put(ALPHABET[in[i] >> 2]);
    writer.Put(ALPHABET[(in[i] & 3) << 4 | in[i + 1] >> 4]);
    writer.Put(ALPHABET[(in[i + 1] & 15) << 2]);
    writer.Put('=');
  }
  return writer.Finish();
}

Buffer Base64::Encode(const void* bytes, std::size_t length, std::size_t lineLength,
                      std::size_t linePad) {
  Buffer buffer(HostEndian, GetEncodedLength(bytes, length, lineLength, linePad));
  SetWritten(buffer,
             Encode(bytes, length, lineLength, linePad, reinterpret_cast<char*>(buffer.data)));
  return buffer;
}

std::size_t Base64::GetDecodedLength(const char* text, std::size_t length) {
  CheckArgument(text, length);
  return Validate(text, length).DecodedLength();
}

std::size_t Base64::Decode(const char* text, std::size_t length, void* output,
                           std::size_t outputLength) {
  CheckArgument(text, length);
  // A null or zero-length output is refused even when the text would decode to nothing.
  CheckArgument(output, outputLength);
  // Tested before the first byte is written, so a too small output is left untouched.
  if (Validate(text, length).DecodedLength() > outputLength) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INSUFFICIENT_BUFFER);
  }
  return DecodeValidated(text, length, static_cast<ui8*>(output));
}

Buffer Base64::Decode(const char* text, std::size_t length) {
  const std::size_t decoded = GetDecodedLength(text, length);
  // Reached with whitespace-only text, as empty text has already been refused.
  if (decoded == 0) return Buffer();
  Buffer buffer(HostEndian, decoded);
  SetWritten(buffer, DecodeValidated(text, length, buffer.data));
  return buffer;
}

}  // namespace util
}  // namespace ostrel
