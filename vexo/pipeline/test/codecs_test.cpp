// The depot codecs against the tools that make their formats: AES-GCM from Python's
// cryptography and OpenSSL's command line, xz files from xz, deltas from xdelta3.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "fixture.h"
#include "pipeline_log.h"
#include "vexo/pipeline/aes_gcm_decryptor.h"
#include "vexo/pipeline/hex_decode.h"
#include "vexo/pipeline/xdelta_patcher.h"
#include "vexo/pipeline/xz_decompress.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::test::ReadBytes;
using ostrel::util::test::RunCommand;
using ostrel::util::test::TempDir;
using ostrel::util::test::ToHex;
using ostrel::util::test::WriteBytes;

// Checks hex decoding, AES-GCM decryption, xz decompression and xdelta patching against data that
// python3, openssl, xz and xdelta3 produce while the tests run, so those programs must be
// installed. The success tests share one path: make plain bytes, let the tool encode them, decode
// them with the pipeline's code and compare. The failure tests damage such data and mostly run the
// decoder inside message_of, which turns a thrown exception into its text so that the exact
// message can be compared. Where the tool can decode as well, its output or exit status serves as
// the reference.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  // Reached when the call returns normally. The text equals none of the expected messages, so a
  // missing exception shows up as an ordinary mismatch.
  return "(nothing thrown)";
}

TEST(HexDecode, DecodesPairsAndRefusesBadText) {
  EXPECT_EQ(hex_decode("0aFF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(hex_decode(""), "");
  // The explicit length is needed because the literal starts with a zero byte; built from the
  // pointer alone, the expected string would be empty.
  EXPECT_EQ(hex_decode("00017f80"), std::string("\x00\x01\x7f\x80", 4));
  // "abc" fails on its digit count, while the others have an even count and fail on a character. "
  // 0" shows that white space is not skipped but refused like any other non-digit.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {{"abc", "hex_string has an odd number of digits!"},
             {"zz", "not a hexadecimal digit!"},
             {"0g", "not a hexadecimal digit!"},
             {" 0", "not a hexadecimal digit!"}};
  for (const auto& each : bad) {
    EXPECT_EQ(message_of([&] { hex_decode(each.text); }), each.message) << each.text;
  }
}

// AES-GCM by Python's cryptography: "<ciphertext hex> <tag hex>".
std::pair<std::string, std::string> python_gcm_encrypt(const std::string& key, const std::string& iv,
                                                       const std::string& plain) {
  // AESGCM.encrypt returns the ciphertext with the 16-byte tag appended, so the script splits the
  // result 16 bytes from the end and prints both parts in hex. The None argument means no
  // associated data.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k, iv = (bytes.fromhex(a) for a in sys.argv[1:3])\n"
      "p = open(sys.argv[3], 'rb').read()\n"
      "out = AESGCM(k).encrypt(iv, p, None)\n"
      "print(out[:-16].hex(), out[-16:].hex())\n";
  ostrel::util::test::TempFile program(script);
  ostrel::util::test::TempFile input(plain);
  const auto result =
      RunCommand("python3 " + program.Path() + " " + ToHex(key) + " " + ToHex(iv) + " " + input.Path());
  // This is an EXPECT because the function returns a value, and gtest's ASSERT macros work only in
  // functions returning void.
  EXPECT_EQ(result.status, 0);
  std::istringstream fields(result.out);
  std::string cipher, tag;
  fields >> cipher >> tag;
  // With empty plain text the script prints a space and then the tag. Stream extraction skips the
  // space, so the tag lands in cipher and has to be moved over.
  if (plain.empty()) {
    tag = cipher;
    cipher.clear();
  }
  // The two halves differ in form: the ciphertext goes back as raw bytes, ready for update(), and
  // the tag stays in hex, as init() takes it.
  return {hex_decode(cipher), tag};
}

// Feeds the ciphertext in pieces and adds whatever finish() returns, so it works however the
// decryptor splits its output. chunk must not be zero, or the loop would never advance. Empty
// ciphertext makes no update() call at all and goes straight to finish().
std::string decrypt_in_chunks(aes_gcm_decryptor& decryptor, const std::string& cipher, std::size_t chunk) {
  std::string plain;
  for (std::size_t at = 0; at < cipher.size(); at += chunk) plain += decryptor.update(cipher.substr(at, chunk));
  return plain + decryptor.finish();
}

TEST(AesGcmDecryptor, DecryptsWhatPythonCryptographyEncrypts) {
  const std::string key = vcdiff::test::random_bytes(16, 1);
  // The chunk sizes make pieces that do not line up with the 16-byte AES block: 1000 bytes in
  // chunks of 7 take 143 updates, the last of 6 bytes, and 262161 bytes in chunks of 131072 take
  // three, the last of 17. The IV sizes other than 12 matter because GCM then derives its starting
  // counter by hashing the IV instead of using it directly.
  const struct {
    std::size_t iv_size;
    std::size_t plain_size;
    std::size_t chunk;
  } cases[] = {{12, 0, 1}, {12, 1, 1}, {12, 131072 * 2 + 17, 131072}, {16, 1000, 7}, {8, 33, 16}, {64, 4096, 4096}};
  for (const auto& each : cases) {
    const std::string iv = vcdiff::test::random_bytes(each.iv_size, 2);
    const std::string plain = vcdiff::test::random_bytes(each.plain_size, 3);
    const auto [cipher, tag] = python_gcm_encrypt(key, iv, plain);
    aes_gcm_decryptor decryptor;
    decryptor.init(ToHex(key), ToHex(iv), tag);
    EXPECT_EQ(decrypt_in_chunks(decryptor, cipher, each.chunk), plain) << each.iv_size << " " << each.plain_size;
  }
}

TEST(AesGcmDecryptor, RefusesWrongTagsKeysAndData) {
  const std::string key = vcdiff::test::random_bytes(16, 4);
  const std::string iv = vcdiff::test::random_bytes(12, 5);
  const std::string plain = "the depot's bytes";
  const auto [cipher, tag] = python_gcm_encrypt(key, iv, plain);
  std::string flipped_tag = tag;
  // Swaps the first digit for another valid one, so the tag still decodes as hex and the failure
  // comes from verification.
  flipped_tag[0] = flipped_tag[0] == '0' ? '1' : '0';
  std::string flipped_cipher = cipher;
  flipped_cipher[3] ^= 1;
  // Each row changes one thing against the good key, tag and ciphertext. A 17-byte tag is refused
  // as a tag, not cut to 16 bytes, and keys of 15 and 17 bytes are both refused. "xyz0" has an
  // even number of digits, so it gets past the count and fails on its characters.
  const struct {
    std::string key, tag, cipher, message;
  } cases[] = {
      {ToHex(key), flipped_tag, cipher, "Failed to verify decrypted data!"},
      {ToHex(key), tag + "00", cipher, "Failed to set mac during decryption!"},
      {ToHex(key), tag, flipped_cipher, "Failed to verify decrypted data!"},
      {ToHex(key.substr(0, 15)), tag, cipher, "Invalid key length."},
      {ToHex(key) + "00", tag, cipher, "Invalid key length."},
      {"xyz0", tag, cipher, "not a hexadecimal digit!"},
  };
  for (const auto& each : cases) {
    // The whole sequence runs inside one call because the cases fail at different stages; the
    // message tells them apart.
    EXPECT_EQ(message_of([&] {
                aes_gcm_decryptor decryptor;
                decryptor.init(each.key, ToHex(iv), each.tag);
                decryptor.update(each.cipher);
                decryptor.finish();
              }),
              each.message)
        << each.message;
  }
  // Only init() is called here, so an empty IV must already fail there, before any data is given.
  EXPECT_EQ(message_of([&] {
              aes_gcm_decryptor decryptor;
              decryptor.init(ToHex(key), "", tag);
            }),
            "Failed to set IV length.");
}

// The tagless form of the update host's encrypted descriptions is GCM's counter mode: for a
// 12-byte IV the counter starts at IV || 00000002, which openssl enc -aes-128-ctr reproduces.
TEST(AesGcmDecryptor, TaglessDataMatchesOpensslCounterMode) {
  TempDir dir;
  const std::string key = vcdiff::test::random_bytes(16, 6);
  const std::string iv = vcdiff::test::random_bytes(12, 7);
  const std::string plain = vcdiff::test::text_bytes(70000, 8);
  WriteBytes(dir / "plain", plain);
  // openssl wants the full 16-byte counter block: 24 hex digits of IV and 8 of counter. GCM keeps
  // counter value 1 for the tag, which is why the data starts at 2.
  const auto result = RunCommand("openssl enc -aes-128-ctr -nosalt -K " + ToHex(key) + " -iv " + ToHex(iv) +
                                 "00000002 -in " + (dir / "plain") + " -out " + (dir / "cipher"));
  ASSERT_EQ(result.status, 0);
  aes_gcm_decryptor decryptor;
  decryptor.init(ToHex(key), ToHex(iv), "");
  // The single update() already returns all 70000 bytes, so a caller without a tag can take its
  // plain text from there.
  EXPECT_EQ(decryptor.update(ReadBytes(dir / "cipher")), plain);
  // finish() throws when init() was given an empty tag, so tagless data is complete after the last
  // update() and has not been authenticated by the decryptor.
  EXPECT_EQ(message_of([&] { decryptor.finish(); }), "Failed to set mac during decryption!");
}

// xz files made by xz, decoded to what xz -dc gives.
class XzDecompress : public ::testing::Test {
 protected:
  // Returns the path of the packed file, not its bytes. -k keeps the plain file beside it, and -f
  // lets a later call with the same name replace the earlier .xz, which the preset loop relies on
  // with "p".
  std::string xz(const std::string& flags, const std::string& plain, const std::string& name) {
    WriteBytes(dir_ / name, plain);
    EXPECT_EQ(RunCommand("xz -f -k " + flags + " " + (dir_ / name)).status, 0) << flags;
    return dir_ / (name + ".xz");
  }
  // Also checks the progress callback: its amounts may never go down, and the last must equal the
  // size of the output file. When xz_decompress throws, the exception leaves before those final
  // checks, so the failure tests see just the message.
  std::string decompress(const std::string& input, std::uint64_t limit = UINT64_MAX) {
    std::uint64_t last = 0;
    xz_decompress(
        input, dir_ / "out",
        [&](std::uint64_t amount) {
          EXPECT_GE(amount, last);
          last = amount;
        },
        limit);
    EXPECT_EQ(last, ReadBytes(dir_ / "out").size());
    return ReadBytes(dir_ / "out");
  }

  TempDir dir_;
};

TEST_F(XzDecompress, DecodesEveryPresetAndCheck) {
  const std::string plain = vcdiff::test::text_bytes(300000, 9) + vcdiff::test::random_bytes(50000, 10);
  for (const char* flags : {"-0", "-6", "-9e", "-3 --check=none", "-1 --check=crc32", "-6 --check=sha256",
                            "--format=xz --lzma2=dict=4KiB"}) {
    EXPECT_EQ(decompress(xz(flags, plain, "p")), plain) << flags;
  }
  // An empty file packed by xz is still a valid stream with a header and footer, and it decodes to
  // nothing. That differs from a zero-byte .xz file, which BrokenFilesFailWithTheirReason expects
  // to be refused.
  EXPECT_EQ(decompress(xz("-6", "", "empty")), "");
}

TEST_F(XzDecompress, ConcatenatedStreamsGiveTheConcatenation) {
  const std::string a = vcdiff::test::text_bytes(20000, 11), b = vcdiff::test::random_bytes(30000, 12);
  // The two streams use different presets, so the decoder has to go on after the first stream ends
  // and take up the second one's own settings.
  const std::string both = ReadBytes(xz("-2", a, "a")) + ReadBytes(xz("-9", b, "b"));
  WriteBytes(dir_ / "both.xz", both);
  EXPECT_EQ(decompress(dir_ / "both.xz"), a + b);
  EXPECT_EQ(RunCommand("xz -dc " + (dir_ / "both.xz")).out, a + b);
}

TEST_F(XzDecompress, BrokenFilesFailWithTheirReason) {
  const std::string packed = ReadBytes(xz("-6", vcdiff::test::text_bytes(100000, 13), "p"));
  std::string corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x55;
  // An xz stream ends in a 12-byte footer, so cutting 10 bytes removes no compressed data and must
  // still count as truncated. The changed byte in the middle leaves the length alone and gives the
  // corruption message instead.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {packed.substr(0, packed.size() - 10), "LZMA Decompressor: File data is truncated/incomplete!"},
      {packed.substr(0, packed.size() / 2), "LZMA Decompressor: File data is truncated/incomplete!"},
      {"plain text, not xz at all", "LZMA Decompressor: File format not recognized, ensure this is a .xz file!"},
      {corrupt, "LZMA Decompressor: File data is corrupted!"},
      {"", "LZMA Decompressor: File data is truncated/incomplete!"},
  };
  for (const auto& each : cases) {
    WriteBytes(dir_ / "in.xz", each.bytes);
    EXPECT_EQ(message_of([&] { decompress(dir_ / "in.xz"); }), each.message) << each.bytes.size();
    EXPECT_NE(RunCommand("xz -t " + (dir_ / "in.xz") + " 2>/dev/null").status, 0) << "xz refuses it too";
  }
  EXPECT_EQ(message_of([&] { decompress(dir_ / "missing.xz"); }), "Failed to open input file for decompressor");
  // in.xz still holds the last case, an empty file, which alone would give the truncation message.
  // Getting the output message shows that the output is opened before the input's content is
  // judged.
  EXPECT_EQ(message_of([&] { xz_decompress(dir_ / "in.xz", dir_ / "no/folder/out", [](std::uint64_t) {}); }),
            "Failed to open output file for decompressor");
}

// A file that expands beyond the depot's declared size is stopped, whatever it claims.
TEST_F(XzDecompress, OutputIsBoundedByTheDeclaredSize) {
  const std::string zeros(5 << 20, '\0');
  const std::string packed = xz("-9", zeros, "zeros");
  // The limit is inclusive: 5242880 zero bytes pass with a limit of 5242880 and fail with 5242879.
  EXPECT_EQ(decompress(packed, zeros.size()), zeros) << "the declared size itself is fine";
  EXPECT_EQ(message_of([&] { decompress(packed, zeros.size() - 1); }),
            "LZMA Decompressor: Output exceeds the expected size!");
}

// A stream made with a dictionary whose decoder would need more than the limit fails before
// that memory is taken, also when it follows a stream that fits; xz -d with the same limit
// refuses them too.
TEST_F(XzDecompress, StreamsNeedingMoreMemoryThanTheLimitFail) {
  const std::string plain = vcdiff::test::text_bytes(1000, 15);
  const std::string fits = ReadBytes(xz("-9e", plain, "fits"));
  // The plain text is only 1000 bytes, so what counts is the dictionary size the stream declares,
  // not the amount of data.
  const std::string huge = ReadBytes(xz("--lzma2=dict=1536MiB", plain, "huge"));
  const std::string over = ReadBytes(xz("--lzma2=dict=192MiB", plain, "over"));
  for (const std::string& bytes : {huge, over, fits + huge}) {
    WriteBytes(dir_ / "in.xz", bytes);
    EXPECT_EQ(message_of([&] { decompress(dir_ / "in.xz"); }),
              "LZMA Decompressor: File needs more memory than the decoder's limit!");
    EXPECT_NE(RunCommand("xz -t --memlimit=" + std::to_string(xz_memory_limit) + " " + (dir_ / "in.xz") + " 2>/dev/null")
                  .status,
              0);
  }
  // xz() left fits.xz on disk under its own name. Decoding it alone shows that in the joined case
  // it was the second stream that broke the limit.
  EXPECT_EQ(decompress(dir_ / "fits.xz"), plain);
}

// Deltas from xdelta3 -e applied through streams, compared with xdelta3 -d.
TEST(XdeltaPatcher, PatchesWhatXdelta3Encodes) {
  TempDir dir;
  const std::string base = vcdiff::test::text_bytes(200000, 14);
  const std::string small = vcdiff::test::random_bytes(5000, 15);
  // In xdelta3's flags, -S picks the secondary compression, -A without a value leaves out the
  // application header, -n leaves out the checksum and -W sets the window size. The last rows are
  // the edges: no source at all, a target equal to its source, and an empty target.
  const struct {
    const char* flags;
    std::string source;
    std::string target;
  } cases[] = {
      {"-S lzma", base, vcdiff::test::edited(base, 5000, 16)},
      {"-S none", base, vcdiff::test::edited(base, 3000, 17)},
      {"-S lzma -A", base, vcdiff::test::shuffled(base, 4096, 18)},
      {"-S none -n", base, vcdiff::test::edited(base, 7000, 19)},
      {"-S lzma -A -n -W 16384", base, vcdiff::test::edited(base, 2000, 20)},
      {"-S none -W 16384", small, vcdiff::test::edited(small, 500, 21) + small},
      {"-S lzma", "", base},
      {"-S lzma", base, base},
      {"-S none", base, ""},
  };
  for (const auto& each : cases) {
    const std::string delta = vcdiff::test::xdelta3_encode(dir, each.flags, &each.source, each.target);
    const vcdiff::test::decoded reference = vcdiff::test::xdelta3_decode(dir, &each.source, delta);
    ASSERT_TRUE(reference.ok) << each.flags;
    std::istringstream source(each.source), delta_stream(delta);
    std::ostringstream output;
    std::uint64_t progress = 0;
    // The callback keeps just the latest value, which must end at the delta's full size, even when
    // the target is empty.
    xdelta_patcher().patch(source, delta_stream, output, [&](std::uint64_t read) { progress = read; });
    // Compared with what xdelta3 itself decodes, not with the target the delta was made from.
    EXPECT_EQ(output.str(), reference.bytes) << each.flags;
    EXPECT_EQ(progress, delta.size()) << each.flags;
  }
}

TEST(XdeltaPatcher, BrokenDeltasAndOversizedTargetsThrow) {
  TempDir dir;
  // Must exist before the first patch() call, since the checks at the end read the errors logged
  // in the meantime.
  test::pipeline_log log(ostrel::util::LoggerMgr::Error);
  const std::string source = vcdiff::test::text_bytes(100000, 22);
  const std::string target = vcdiff::test::edited(source, 4000, 23);
  const std::string delta = vcdiff::test::xdelta3_encode(dir, "-S lzma -W 16384", &source, target);
  std::string corrupt = delta;
  corrupt[delta.size() / 2] ^= 0x5a;
  // The last row is an intact delta that fails through its limit, one byte below the target's
  // size.
  const struct {
    std::string delta;
    std::uint64_t limit;
  } cases[] = {{delta.substr(0, delta.size() - 3), UINT64_MAX},
               {delta.substr(0, 10), UINT64_MAX},
               {"not a delta at all", UINT64_MAX},
               {delta, target.size() - 1}};
  for (const auto& each : cases) {
    std::istringstream source_stream(source), delta_stream(each.delta);
    std::ostringstream output;
    const std::string message =
        message_of([&] { xdelta_patcher().patch(source_stream, delta_stream, output, nullptr, each.limit); });
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(message.rfind("XDelta library error ", 0), 0u) << message;
  }
  // A corrupted byte fails, or (inside data xdelta3 -d also takes) gives different bytes that the
  // depot's digest then refuses; it never crashes.
  std::istringstream source_stream(source), delta_stream(corrupt);
  std::ostringstream output;
  // Both returning and throwing xdelta_exception are accepted. An exception of another type is not
  // caught and fails the test.
  try {
    xdelta_patcher().patch(source_stream, delta_stream, output, nullptr);
  } catch (const xdelta_exception&) {
  }
  EXPECT_FALSE(log.messages(ostrel::util::LoggerMgr::Error).empty());
  EXPECT_EQ(log.messages(ostrel::util::LoggerMgr::Error).front().rfind("XDelta3 stream decode error ", 0), 0u);
}

}  // namespace
}  // namespace vexo::pipeline
