/*
 * Produces test inputs and decodes them in two ways: with the xdelta3 command on files in a
 * temporary folder, and with patch on strings in memory. Both fill the same struct, so a test can
 * compare them directly. Hand-made deltas are built by joining file_header with the result of one
 * or more window calls. The command helpers reuse fixed file names, so each call overwrites the
 * files of the one before.
 */
#include "fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "RunCommand.h"
#include "vcdiff/patch.h"

namespace vcdiff {
namespace test {

using ostrel::util::test::RunCommand;

namespace {

// `path` quoted for the shell.
std::string quoted(const std::string& path) {
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens a new one: a'b becomes 'a'\''b'.
  std::string text = "'";
  for (char c : path) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

std::string xdelta3_encode(const TempDir& dir, const std::string& flags, const std::string* source,
                           const std::string& target) {
  WriteBytes(dir / "target", target);
  std::string command = "xdelta3 -e -f -q " + flags;
  if (source != nullptr) {
    WriteBytes(dir / "source", *source);
    command += " -s " + quoted(dir / "source");
  }
  command += " " + quoted(dir / "target") + " " + quoted(dir / "delta");
  // EXPECT rather than ASSERT, because ASSERT returns no value and this function must return a
  // string. After a failure it still goes on to read the delta.
  EXPECT_EQ(RunCommand(command).status, 0) << command;
  return ReadBytes(dir / "delta");
}

decoded xdelta3_decode(const TempDir& dir, const std::string* source, const std::string& delta) {
  WriteBytes(dir / "delta", delta);
  std::string command = "xdelta3 -d -f -q";
  if (source != nullptr) {
    WriteBytes(dir / "source", *source);
    command += " -s " + quoted(dir / "source");
  }
  // Tests pass damaged deltas on purpose, so a failure is returned in `ok` rather than reported,
  // and the tool's messages are hidden.
  command += " " + quoted(dir / "delta") + " " + quoted(dir / "decoded") + " 2>/dev/null";
  decoded result;
  ::unlink((dir / "decoded").c_str());
  result.ok = RunCommand(command).status == 0;
  if (result.ok) result.bytes = ReadBytes(dir / "decoded");
  return result;
}

namespace {

// Reads like a file: a short count at the end and 0 past it. With 10 bytes, offset 8 and size 16
// it gives 2. The first check also keeps the subtraction from wrapping.
std::size_t read_from(const std::string& file, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (offset >= file.size()) return 0;
  const std::size_t count = std::min<std::size_t>(size, file.size() - static_cast<std::size_t>(offset));
  std::copy_n(file.data() + offset, count, buffer);
  return count;
}

}  // namespace

decoded decode(const std::string& source, const std::string& delta, const options& limits,
               std::size_t chunk_size) {
  decoded result;
  // read_delta gets no offset, so the position is kept here between calls.
  std::size_t delta_at = 0;
  patch_files files;
  files.read_delta = [&](std::uint8_t* buffer, std::size_t size) {
    const std::size_t count = read_from(delta, delta_at, buffer, size);
    delta_at += count;
    return count;
  };
  files.read_source = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    ++result.source_reads;
    return read_from(source, offset, buffer, size);
  };
  files.write_target = [&](const std::uint8_t* data, std::size_t size) {
    result.bytes.append(reinterpret_cast<const char*>(data), size);
  };
  // Reads from the bytes write_target has appended so far, which is how a window can copy from
  // earlier output.
  files.read_target = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    return read_from(result.bytes, offset, buffer, size);
  };
  try {
    const std::uint64_t size = patch(files, limits, chunk_size);
    EXPECT_EQ(size, result.bytes.size());
    // Reached only when patch returns. After an error `bytes` keeps what was written until then,
    // and exceptions of other types pass through to the test.
    result.ok = true;
  } catch (const error& failure) {
    result.code = failure.code();
    result.message = failure.what();
  }
  return result;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string text_bytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"depot", "build", "window", "patch", "source", "target",
                                       "driver", "headset", "firmware", "channel", "update", "cache"};
  std::mt19937 generator(seed);
  std::string text;
  // Each round adds at least a word and a separator, so the loop ends; the resize below trims the
  // excess, perhaps within a word.
  while (text.size() < size) {
    text += kWords[generator() % 12];
    text += generator() % 9 == 0 ? "\n" : " ";
    if (generator() % 17 == 0) text += std::to_string(generator() % 100000);
  }
  text.resize(size);
  return text;
}

std::string edited(const std::string& source, std::size_t every, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string target;
  std::size_t at = 0;
  while (at < source.size()) {
    // Keeps between every / 2 and every / 2 + every - 1 bytes: 1500 to 4499 for 3000. `every` must
    // not be 0, as it is a divisor.
    const std::size_t keep = std::min(source.size() - at, every / 2 + generator() % every);
    target.append(source, at, keep);
    at += keep;
    switch (generator() % 3) {
      case 0:  // replace
        target += random_bytes(1 + generator() % 64, generator());
        // The length skipped is drawn apart from the length written, so a replacement usually
        // shifts what follows. `at` may pass the end, which the loop condition catches before the
        // next subtraction.
        at += 1 + generator() % 64;
        break;
      case 1:  // insert
        target += text_bytes(1 + generator() % 200, generator());
        break;
      default:  // delete
        at += 1 + generator() % 300;
        break;
    }
  }
  return target;
}

std::string shuffled(const std::string& source, std::size_t piece, std::uint32_t seed) {
  std::vector<std::size_t> starts;
  // `piece` must not be 0, or the loop would never advance. The last piece may be shorter, and
  // append stops at the end of the source.
  for (std::size_t at = 0; at < source.size(); at += piece) starts.push_back(at);
  std::shuffle(starts.begin(), starts.end(), std::mt19937(seed));
  std::string target;
  for (std::size_t at : starts) target.append(source, at, piece);
  return target;
}

// Builds the digits from the last to the first: 300 is 2 * 128 + 44, so it gives 0x82 0x2C. Zero
// still gives one byte.
std::string integer(std::uint64_t value) {
  std::string digits(1, static_cast<char>(value & 0x7F));
  while ((value >>= 7) != 0) digits.insert(digits.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  return digits;
}

std::string file_header(std::uint8_t indicator, const std::string& extra) {
  // The length 4 is explicit because the last byte is zero, which a plain C string would drop.
  return std::string("\xD6\xC3\xC4\x00", 4) + static_cast<char>(indicator) + extra;
}

// The part after the length is built first, since its size must be written before it. For a 4-byte
// copy with one byte each of instructions and address, that is 5 bytes of fields plus 2, so 7.
// Values are written as given, without checking that they agree, so a test can also make invalid
// windows.
std::string window(const window_spec& spec) {
  std::string delta = integer(spec.target_size) + static_cast<char>(spec.delta_indicator) +
                      integer(spec.data.size()) + integer(spec.inst.size()) + integer(spec.addr.size());
  if ((spec.indicator & 4) != 0) {
    // The checksum is four bytes, highest first, not a base-128 integer.
    for (int shift = 24; shift >= 0; shift -= 8) delta += static_cast<char>((spec.adler32 >> shift) & 0xFF);
  }
  delta += spec.data + spec.inst + spec.addr;
  std::string bytes(1, static_cast<char>(spec.indicator));
  if ((spec.indicator & 3) != 0) bytes += integer(spec.segment_size) + integer(spec.segment_position);
  return bytes + integer(delta.size()) + delta;
}

std::uint32_t adler32_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      adler32_z(adler32_z(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace test
}  // namespace vcdiff
