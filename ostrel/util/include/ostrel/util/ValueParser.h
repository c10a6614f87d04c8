#pragma once
// ValueParser: incremental parsers for values that arrive in pieces. Each is bound to a target,
// is fed a Serializer that may hold only part of the value, keeps what has arrived, and returns
// true from the ParseValue call that completes the value, after which it has reset itself for
// the next one. A parser that throws stays where it failed until Reset. A parser belongs to one
// thread at a time; it is bound to its target (and to itself), so it cannot be copied.

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/util/Serializable.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

template <typename T>
class ValueParser;

// A size in one of the wire forms; the variable-length SizeT form is the one in use.
template <>
class ValueParser<SizeT> {
 public:
  enum Form : ui32 {
    UI8 = 0,
    UI16 = 1,
    UI32 = 2,
    UI64 = 3,  // the fixed widths are read in the stream's byte order
    Variable = 4,
  };

  explicit ValueParser(SizeT& value_, Form form_ = Variable);
  ValueParser(const ValueParser&) = delete;
  ValueParser& operator=(const ValueParser&) = delete;

  bool ParseValue(Serializer& serializer);
  void Reset();

 private:
  enum State : ui32 { FirstByte = 0, Rest = 1 };

  SizeT& value;
  const Form form;
  std::size_t expected = 0;  // bytes of the current value
  std::size_t offset = 0;    // bytes received
  ui8 scratch[9] = {};
  State state = FirstByte;
};

// A string, either length-prefixed (a SizeT, then the bytes) or ended by a delimiter that is
// not added to the target. Delimited mode takes exactly one byte per call and throws when the
// stream has none; it finds the delimiter wherever it ends, even inside a partial match.
template <>
class ValueParser<std::string> {
 public:
  // Length-prefixed. A length above Serializer::MAX_READ_COUNT throws -1; the target grows
  // with the bytes that arrive, not with the announced length.
  explicit ValueParser(std::string& value_);
  // Delimited; the delimiter is copied. 87 for a null delimiter or a length of 0.
  ValueParser(std::string& value_, const void* delimiter_, std::size_t delimiterLength);
  ValueParser(const ValueParser&) = delete;
  ValueParser& operator=(const ValueParser&) = delete;

  bool ParseValue(Serializer& serializer);
  // Back to the start of the mode; the target keeps what it holds.
  void Reset();

 private:
  enum State : ui32 { Length = 0, Value = 1 };

  bool ParseBody(Serializer& serializer);
  bool ParseDelimited(Serializer& serializer);

  std::string& value;
  std::string delimiter;  // empty: length-prefixed
  // For each prefix of the delimiter, the length of its longest proper prefix that is also a
  // suffix: where matching resumes after a mismatch.
  std::vector<std::size_t> fallback;
  SizeT length;
  ValueParser<SizeT> lengthParser;
  std::size_t offset = 0;  // body bytes read, or delimiter bytes matched
  State state;
};

// A block of bytes of known length in the caller's memory, bound with Reset.
template <>
class ValueParser<ui8*> {
 public:
  ValueParser() = default;
  ValueParser(const ValueParser&) = delete;
  ValueParser& operator=(const ValueParser&) = delete;

  // 87 when no block is bound.
  bool ParseValue(Serializer& serializer);
  void Reset() { offset = 0; }
  // Binds the block and starts over. 87 for a null block or a length of 0.
  void Reset(ui8* value_, std::size_t length_);

 private:
  ui8* value = nullptr;
  std::size_t length = 0;
  std::size_t offset = 0;
};

// The binary header of a serializable object. A wrong magic throws -1 "Corrupt serializable
// header: %u." and an unregistered type -1 "Unknown serializable type: %s.".
template <>
class ValueParser<Serializable::BinHeader> {
 public:
  explicit ValueParser(Serializable::BinHeader& value_);
  ValueParser(const ValueParser&) = delete;
  ValueParser& operator=(const ValueParser&) = delete;

  // Goes through as many fields as the stream's bytes allow.
  bool ParseValue(Serializer& serializer);
  void Reset();

 private:
  enum State : ui32 { Magic = 0, Type = 1, Version = 2, Size = 3 };

  Serializable::BinHeader& value;
  ui8 magic[4] = {};
  std::size_t magicCount = 0;
  ValueParser<std::string> typeParser;
  ui8 version[2] = {};
  std::size_t versionCount = 0;
  ValueParser<SizeT> sizeParser;
  State state = Magic;
};

}  // namespace util
}  // namespace ostrel
