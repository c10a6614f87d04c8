// The capsule reader on capsules from the test's packer and on broken frames.

#include <gtest/gtest.h>

#include "FileTestUtil.h"
#include "capsule_packer.h"
#include "vexo/pipeline/tarnel_capsule.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;
using test::capsule_frame;
using test::u32le;

// Reads a capsule as the unpacker does: entries in order, contents in pieces of at most 8 MiB.
struct unpacked {
  std::vector<tarnel_capsule::file_info> files;
  // Runs parallel to files: a link or an empty file adds an empty string, so contents[i] belongs
  // to files[i].
  std::vector<std::string> contents;
  // The size of every content read in the whole capsule, in order; links and empty files add
  // nothing.
  std::vector<std::size_t> pieces;
};

// The capsule is read front to back, so the calls must keep this order: magic, header, then a size
// and its content for each entry of files(). An exception from any step passes to the caller.
unpacked read_all(const std::string& path) {
  unpacked result;
  tarnel_capsule capsule(path);
  capsule.open();
  capsule.read_magic();
  capsule.read_header();
  result.files = capsule.files();
  for (const auto& file : result.files) {
    // Links carry a size field too. Skipping it would make the next entry take this field for its
    // own.
    std::uint32_t size = capsule.read_size();
    std::string content;
    if (file.link.empty()) {
      while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, 0x800000);
        const std::vector<std::uint8_t> bytes = capsule.read_at_least(piece);
        result.pieces.push_back(bytes.size());
        content.append(bytes.begin(), bytes.end());
        size -= static_cast<std::uint32_t>(piece);
      }
    }
    result.contents.push_back(content);
  }
  capsule.close();
  return result;
}

// A capsule that reads without error gives "(read)", which matches none of the expected messages,
// so a case that wrongly succeeds shows up as a mismatch.
std::string failure_of(const std::string& path) {
  try {
    read_all(path);
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "(read)";
}

TEST(TarnelCapsule, ReadsEntriesLinksAndLargeContentsInOrder) {
  TempDir dir;
  // One byte more than the piece limit, so that the content needs a second read.
  const std::string big(0x800001, 'b');
  const std::vector<test::capsule_entry> entries = {{"bin/app", 0755, "#!/bin/sh\necho hi\n", ""},
                                                    {"empty", 0644, "", ""},
                                                    {"bin/link", 0777, "", "app"},
                                                    {"data/big.bin", 420, big, ""},
                                                    {"caf\xc3\xa9.txt", 0600, "x", ""}};
  WriteBytes(dir / "c", test::pack_capsule(entries) + "trailing bytes are never read");
  const unpacked read = read_all(dir / "c");
  ASSERT_EQ(read.files.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read.files[i].name, entries[i].name);
    EXPECT_EQ(read.files[i].mode, entries[i].mode);
    EXPECT_EQ(read.files[i].link, entries[i].link);
    EXPECT_EQ(read.contents[i], entries[i].content) << entries[i].name;
  }
  // The script is 18 bytes, the empty file and the link add nothing, the big file splits into
  // 0x800000 and 1, and the last file is a single byte.
  EXPECT_EQ(read.pieces, (std::vector<std::size_t>{18, 0x800000, 1, 1}));
}

// The first four headers are different ways to say there are no entries. The others pin how modes
// are converted: true to 1, 420.9 cut to 420, -1 kept, and 1e30 held at INT32_MAX.
TEST(TarnelCapsule, HeadersWithoutEntriesAndOddModes) {
  TempDir dir;
  const struct {
    std::string header;
    // Its length is also the number of entries expected.
    std::vector<std::int32_t> modes;
  } cases[] = {
      {R"({"files": []})", {}},
      {"{}", {}},
      {R"({"files": null})", {}},
      {"null", {}},
      {R"( {"other": 1, "files": [{"name": "a", "mode": true, "extra": [1]}]} )", {1}},
      {R"({"files": [{"name": "a", "mode": 420.9}, {"name": "b", "mode": -1}, {"name": "c", "mode": 1e30}]})",
       {420, -1, INT32_MAX}},
  };
  for (const auto& each : cases) {
    const std::size_t count = each.modes.size();
    std::string capsule = capsule_frame(each.header);
    // Even an empty entry needs its size field; without it, read_all would take the junk for a
    // size.
    for (std::size_t i = 0; i < count; ++i) capsule += u32le(0);
    WriteBytes(dir / "c", capsule + "junk");
    const unpacked read = read_all(dir / "c");
    ASSERT_EQ(read.files.size(), count) << each.header;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(read.files[i].mode, each.modes[i]) << each.header;
  }
}

// Each case breaks one step of the read, and the message shows which one. The magic is
// little-endian, so the bytes 10 01 17 20 pass it and fail at the header size, while the reverse
// order is a mismatch. The two huge sizes must fail by comparison with the bytes left in the file,
// before a buffer of the requested size is made.
TEST(TarnelCapsule, BrokenFramesFailWithTheirTexts) {
  TempDir dir;
  // The file ends with b's 4-byte size and the 4 bytes of "more". Cutting 1 byte leaves the
  // content short; cutting 6 leaves only half of the size field.
  const std::string good = test::pack_capsule({{"a", 0644, "content", ""}, {"b", 0644, "more", ""}});
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "Failed to read_size() from capsule!"},
      {"\x10\x01\x17", "Failed to read_size() from capsule!"},
      {"\x10\x01\x17\x20", "Failed to read_size() from capsule!"},
      {"\x20\x17\x01\x10", "Capsule magic header mismatch!"},
      {u32le(0x20170110) + u32le(0), "Failed to parse header!"},
      {capsule_frame("{\"files\": [] // comment\n}"), "Failed to parse header!"},
      {capsule_frame("{} {}"), "Failed to parse header!"},
      {u32le(0x20170110) + u32le(0xFFFFFFFF) + "{}", "Failed to read_at_least() from capsule!"},
      {u32le(0x20170110) + u32le(100) + "{}", "Failed to read_at_least() from capsule!"},
      {good.substr(0, good.size() - 1), "Failed to read_at_least() from capsule!"},
      {good.substr(0, good.size() - 6), "Failed to read_size() from capsule!"},
      {capsule_frame(R"({"files": [{"name": "a", "mode": 1}]})") + u32le(0xFFFFFFF0) + "short",
       "Failed to read_at_least() from capsule!"},
      {capsule_frame(R"({"files": [{"name": "a"}]})"), "type must be number, but is null"},
      {capsule_frame(R"({"files": [{"mode": 1}]})"), "type must be string, but is null"},
      {capsule_frame(R"({"files": [{"name": "a", "mode": "644"}]})"), "type must be number, but is string"},
      {capsule_frame(R"({"files": [{"name": "a", "mode": 1, "link": 5}]})"), "type must be string, but is number"},
      {capsule_frame(R"({"files": [{"name": "a", "mode": 1, "link": null}]})"), "type must be string, but is null"},
      {capsule_frame("[1, 2]"), "cannot use at() with array"},
  };
  for (const auto& each : cases) {
    WriteBytes(dir / "c", each.bytes);
    const std::string message = failure_of(dir / "c");
    // A substring is enough, since nlohmann puts its own prefix before the texts of its type
    // errors.
    EXPECT_NE(message.find(each.message), std::string::npos) << message << " / " << each.message;
  }
  // A missing file fails in open, before anything is read.
  EXPECT_EQ(failure_of(dir / "missing"), "Failed to open capsule!");
}

}  // namespace
}  // namespace vexo::pipeline
