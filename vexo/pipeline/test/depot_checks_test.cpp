// The checks a depot passes on its way in: the signature file's rules, the RSA verifier against
// openssl's signatures, the capsule unpacker's names and links, the update details' fields,
// pipeline addresses and version comparison.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "capsule_packer.h"
#include "vexo/pipeline/capsule_unpacker.h"
#include "vexo/pipeline/depot_verifier_rsa.h"
#include "vexo/pipeline/signature_file.h"
#include "vexo/pipeline/update_description.h"
#include "vexo/pipeline/uri.h"
#include "vexo/pipeline/version_compare.h"

namespace vexo::pipeline {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::RunCommand;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;
using test::capsule_entry;
using test::pack_capsule;

// Runs the parsers and checks that decide whether a depot is accepted, mostly as tables of inputs
// with the expected value, refusal or message. The signature, capsule and description tests tell
// apart input that is quietly skipped, input that gives false and input that throws, and callers
// depend on that difference. The verifier test makes its keys and signatures with openssl, and the
// capsule tests pack their entries with pack_capsule and unpack them into a temporary folder. The
// address and version tables pin down the parts that remain after a failed parse and the result
// codes of a comparison.
TEST(SignatureFile, VersionAndShapeDecideWhetherItsSignaturesCount) {
  struct file_case {
    const char* text;
    // An empty list means that the file is read without an error but contributes no signatures.
    std::vector<std::string> signatures;  // as bytes
  };
  // Integers up to 1 count, including 0 and -3, and so do null and true. 1.5 is not cut down to 1,
  // and "1" in quotes is not converted. Without a version nothing counts. In the last row the
  // elements 1 and {"other": 2} are passed over, and the signature after them is still read.
  const file_case cases[] = {
      {R"({"version": 1, "signatures": [{"signature": "0aff"}]})", {"\x0a\xff"}},
      {R"({"version": 0, "signatures": [{"signature": "01"}, {"signature": "02"}]})", {"\x01", "\x02"}},
      {R"({"version": -3, "signatures": [{"signature": "01"}]})", {"\x01"}},
      {R"({"version": null, "signatures": [{"signature": "01"}]})", {"\x01"}},
      {R"({"version": true, "signatures": [{"signature": "01"}]})", {"\x01"}},
      {R"({"version": 1.5, "signatures": [{"signature": "01"}]})", {}},
      {R"({"version": 2, "signatures": [{"signature": "01"}]})", {}},
      {R"({"version": "1", "signatures": [{"signature": "01"}]})", {}},
      {R"({"version": [], "signatures": [{"signature": "01"}]})", {}},
      {R"({"signatures": [{"signature": "01"}]})", {}},
      {R"({"version": 1})", {}},
      {R"({"version": 1, "signatures": {"signature": "01"}})", {}},
      {R"([{"version": 1}])", {}},
      {R"({"version": 1, "signatures": [1, {"other": 2}, {"signature": "03"}]})", {"\x03"}},
  };
  for (const file_case& each : cases) {
    EXPECT_EQ(read_signature_file(each.text), each.signatures) << each.text;
  }
  // Here the reader throws instead of returning an empty list: text that is not JSON, a signature
  // that is not a string, and one that is not hex.
  for (const char* broken : {"not json", R"({"version": 1, "signatures": [{"signature": 7}]})",
                             R"({"version": 1, "signatures": [{"signature": "zz"}]})"}) {
    EXPECT_ANY_THROW(read_signature_file(broken)) << broken;
  }
}

TEST(DepotVerifier, AcceptsOpensslSignaturesOverTheFilesDigestOnly) {
  TempFolder folder;
  const std::string base = folder.Path();
  const std::string file = base + "/depot";
  WriteBytes(file, std::string(300000, 'd') + "end");
  // Makes two signatures that are easy to confuse. over_digest signs the 32-byte digest file,
  // which openssl hashes again, so it covers the SHA-256 of the SHA-256 of the depot. over_file
  // signs the depot itself and covers a single hash. This is an ASSERT because everything below
  // reads the files made here.
  ASSERT_EQ(RunCommand("cd '" + base + "' && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                       "-out key.pem && openssl pkey -in key.pem -pubout -out public.pem && "
                       "openssl dgst -sha256 -binary depot > digest && "
                       "openssl dgst -sha256 -sign key.pem -out over_digest digest && "
                       "openssl dgst -sha256 -sign key.pem -out over_file depot && "
                       "openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
                       "openssl pkey -in ec.pem -pubout -out ec_public.pem")
                .status,
            0);
  util::depot_verifier_rsa verifier;
  EXPECT_FALSE(verifier.verify_depot(file, ReadBytes(base + "/over_digest"))) << "no key yet";
  // A well-formed public key is still refused when it is not RSA, and a refused key does not
  // prevent a later one from being set.
  EXPECT_FALSE(verifier.set_public_key(ReadBytes(base + "/ec_public.pem")));
  EXPECT_FALSE(verifier.set_public_key("not a key"));
  ASSERT_TRUE(verifier.set_public_key(ReadBytes(base + "/public.pem")));
  // calc_digest returns the raw 32 bytes, not hex, which is why the digest was written with
  // -binary.
  EXPECT_EQ(util::depot_verifier_rsa::calc_digest(file), ReadBytes(base + "/digest"));
  EXPECT_TRUE(verifier.verify_depot(file, ReadBytes(base + "/over_digest")));
  // The signature is genuine and made with the right key, but over the file instead of its digest,
  // so it must not pass.
  EXPECT_FALSE(verifier.verify_depot(file, ReadBytes(base + "/over_file")));
  EXPECT_FALSE(verifier.verify_depot(file, std::string()));
  // A file that cannot be read gives false, like a bad signature, and does not throw.
  EXPECT_FALSE(verifier.verify_depot(base + "/missing", ReadBytes(base + "/over_digest")));
  // Same length with one letter changed at the very end, so the digest has to cover the file to
  // its last byte.
  WriteBytes(file, std::string(300000, 'd') + "End");
  EXPECT_FALSE(verifier.verify_depot(file, ReadBytes(base + "/over_digest")));
}

TEST(CapsuleUnpacker, EntryNamesAndLinksStayInsideTheDepotsFolder) {
  struct name_case {
    const char* name;
    bool safe;
  };
  // The name is judged by its parts between slashes. "dots..in.name" passes because no part is
  // exactly "..", and "sub/.." is refused although it would not leave the folder. An empty part,
  // as in "a//b", is allowed, but a "." part is not.
  const name_case names[] = {{"a.txt", true},        {"sub/b.bin", true},      {"a//b", true},
                             {"dots..in.name", true}, {"", false},              {"/etc/passwd", false},
                             {"..", false},           {"../a", false},          {"sub/../../a", false},
                             {"sub/..", false},       {"./a", false}};
  for (const name_case& each : names) EXPECT_EQ(is_safe_entry_name(each.name), each.safe) << each.name;
  // The length of 10 keeps what follows the zero byte; read as a C string, the name would be just
  // "a".
  EXPECT_FALSE(is_safe_entry_name(std::string("a\0/../../b", 10)));

  struct link_case {
    const char* name;
    const char* target;
    bool safe;
  };
  // The target is followed from the link's own folder. "a/b/c" lies two folders deep, so "../../d"
  // ends at "d" in the root and is allowed; "bin/current" lies one deep, so "../../x" climbs out.
  // A "." step adds no depth, so "./../../x" from "a/b" is refused too. The link's name must
  // itself be a safe entry name, whatever its target.
  const link_case links[] = {
      {"bin/current", "app.txt", true},   {"bin/current", "../lib/x.so", true}, {"a/b/c", "../../d", true},
      {"bin/current", "../../x", false}, {"top", "../x", false},              {"bin/l", "/etc/passwd", false},
      {"bin/l", "", false},              {"../l", "x", false},                {"a/b", "./../../x", false},
  };
  for (const link_case& each : links) {
    EXPECT_EQ(is_safe_link(each.name, each.target), each.safe) << each.name << " -> " << each.target;
  }
}

TEST(CapsuleUnpacker, KeepsOnlyTheExecuteBitsOfTheEntryMode) {
  TempFolder folder;
  const fs::path capsule = folder.Path() + "/capsule";
  const fs::path target = folder.Path() + "/depot";
  struct mode_case {
    const char* name;
    std::int32_t mode;
    bool executable;
  };
  // 04755 must lose its set-user-id bit and stay executable. 01666 asks for the sticky bit and for
  // writing by others and must get neither. -1 has all bits set, so it requests everything at
  // once.
  const mode_case cases[] = {{"plain.txt", 0644, false}, {"bin/tool", 0755, true}, {"owner_only", 0700, true},
                             {"setuid", 04755, true},     {"sticky", 01666, false},  {"all_bits", -1, true}};
  std::vector<capsule_entry> entries;
  // The fields are name, mode, content and link target; an empty target makes the entry a plain
  // file.
  for (const mode_case& each : cases) entries.push_back({each.name, each.mode, "content", ""});
  WriteBytes(capsule.string(), pack_capsule(entries));
  unpack_capsule(capsule, target);
  for (const mode_case& each : cases) {
    const fs::perms got = fs::status(target / each.name).permissions();
    EXPECT_EQ((got & fs::owner_exe) != 0, each.executable) << each.name;
    // Never more than read, write and execute: no set-id or sticky bit, nothing writable by others.
    EXPECT_EQ(got & (fs::set_uid_on_exe | fs::set_gid_on_exe | fs::sticky_bit | fs::others_write), fs::no_perms)
        << each.name;
  }
}

TEST(CapsuleUnpacker, WritesEachEntryAtItsPathAndRefusesEscapes) {
  TempFolder folder;
  const fs::path capsule = folder.Path() + "/capsule";
  const fs::path target = folder.Path() + "/depot";
  // 20971525 bytes, five more than a whole number of mebibytes, so the content does not end on a
  // round boundary.
  const std::string big(20 * 1024 * 1024 + 5, 'x');
  WriteBytes(capsule.string(), pack_capsule({{"a.txt", 0644, "alpha", ""},
                                             {"sub/b.bin", 0644, big, ""},
                                             {"empty", 0644, "", ""},
                                             {"sub/link", 0777, "", "b.bin"}}));
  // The returned names follow the order in the capsule, and the link is listed among them although
  // nothing is created for it.
  EXPECT_EQ(unpack_capsule(capsule, target), (std::vector<std::string>{"a.txt", "sub/b.bin", "empty", "sub/link"}));
  EXPECT_EQ(ReadBytes((target / "a.txt").string()), "alpha");
  EXPECT_EQ(ReadBytes((target / "sub/b.bin").string()), big);
  EXPECT_TRUE(fs::is_regular_file(target / "empty"));
  EXPECT_EQ(fs::file_size(target / "empty"), 0u);
  // symlink_status looks at the path itself without following it, so even a dangling link would be
  // noticed here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "sub/link")));

  struct refused_case {
    std::vector<capsule_entry> entries;
    const char* message;
  };
  // The message is compared in full, so it must quote the name as the capsule spells it.
  // "sub//b.bin" is reported that way although it clashes with "sub/b.bin", which means the paths
  // are brought to one form before they are compared.
  const refused_case refused[] = {
      {{{"../outside.txt", 0644, "x", ""}}, "Refused capsule entry name '../outside.txt'"},
      {{{"/tmp/absolute.txt", 0644, "x", ""}}, "Refused capsule entry name '/tmp/absolute.txt'"},
      {{{"a.txt", 0644, "x", ""}, {"l", 0777, "", "../../outside"}}, "Refused capsule link 'l' to '../../outside'"},
      // One path twice, however it is spelt, and whether file or link.
      {{{"a.txt", 0644, "first", ""}, {"a.txt", 0644, "second", ""}},
       "Refused capsule entry name 'a.txt': the capsule names that path twice"},
      {{{"sub/b.bin", 0644, "first", ""}, {"sub//b.bin", 0644, "second", ""}},
       "Refused capsule entry name 'sub//b.bin': the capsule names that path twice"},
      {{{"bin/tool", 0755, "x", ""}, {"bin/tool", 0777, "", "other"}},
       "Refused capsule entry name 'bin/tool': the capsule names that path twice"},
  };
  for (const refused_case& each : refused) {
    const fs::path other = folder.Path() + "/refused";
    // Clears what the previous case left behind, so that each refusal comes from its own entries.
    fs::remove_all(other);
    WriteBytes(capsule.string(), pack_capsule(each.entries));
    try {
      unpack_capsule(capsule, other);
      ADD_FAILURE() << "unpacked " << each.message;
    } catch (const capsule_exception& error) {
      EXPECT_STREQ(error.what(), each.message);
    }
    // The target is the folder "refused", so "../outside.txt" would land right beside it, in the
    // temporary folder.
    EXPECT_FALSE(fs::exists(folder.Path() + "/outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
  }
  WriteBytes(capsule.string(), "\x20\x17\x01\x10");
  EXPECT_THROW(unpack_capsule(capsule, folder.Path() + "/bad_magic"), capsule_exception);
}

TEST(UpdateDescription, NumbersAndNamesAreReadStrictly) {
  struct build_case {
    const char* summary;
    const char* build_id;  // null: refused
  };
  // Fractions are cut off, so 12.9 gives "12", and true gives "1". 2147483647, the largest 32-bit
  // signed value, is the last id accepted, and one more is refused rather than wrapped. A number
  // in quotes, null and a missing field are all refused.
  const build_case builds[] = {
      {R"({"buildId": 1234})", "1234"},         {R"({"buildId": true})", "1"},
      {R"({"buildId": 12.9})", "12"},           {R"({"buildId": 2147483647})", "2147483647"},
      {R"({"buildId": 2147483648})", nullptr},  {R"({"buildId": 3e10})", nullptr},
      {R"({"buildId": -1})", nullptr},          {R"({"buildId": "7"})", nullptr},
      {R"({"buildId": null})", nullptr},        {R"({})", nullptr},
  };
  for (const build_case& each : builds) {
    const nlohmann::json summary = parse_description(each.summary);
    if (each.build_id != nullptr) {
      EXPECT_EQ(offered_build_id(summary), each.build_id) << each.summary;
    } else {
      EXPECT_THROW(offered_build_id(summary), std::invalid_argument) << each.summary;
    }
  }
  // The unknown field "extra" does no harm. The second depot leaves out mac, required and
  // dependsOn, which makes them optional, unlike the fields whose absence or type is refused
  // further down.
  const depository read = read_update_details(parse_description(R"({
    "buildId": 200, "version": "2.0.0", "branch": "main", "extra": 1,
    "depots": [{"name": "app", "url": "https://h/app", "size": 12.7, "cipherSuite": "id-aes128-GCM",
                "iv": "00", "key": "11", "mac": ")" + std::string(64, 'a') + R"(", "required": true,
                "dependsOn": ["core"]},
               {"name": "core", "url": "https://h/core", "size": 5, "cipherSuite": ""}]})"));
  EXPECT_EQ(read.build_id(), "200");
  ASSERT_EQ(read.depots_size(), 2);
  // The size of 12.7 is cut to 12, as with build ids.
  EXPECT_EQ(read.depots(0).size(), 12u);
  EXPECT_EQ(read.depots(0).state(), protocol::updates::Depot::ABSENT);
  EXPECT_TRUE(read.depots(0).required());
  EXPECT_EQ(read.depots(0).depends_on_size(), 1);
  EXPECT_FALSE(read.depots(1).required());
  EXPECT_TRUE(read.depots(1).mac().empty());
  // The third text has no branch and an empty depot list, so the missing field alone causes the
  // refusal. A negative size must fail rather than turn into a huge unsigned one.
  for (const char* refused : {R"({"buildId": 1, "version": "1", "branch": "b", "depots": [null]})",
                              R"({"buildId": 1, "version": "1", "branch": "b", "depots": {}})",
                              R"({"buildId": 1, "version": "1", "depots": []})",
                              R"({"buildId": 1, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u",
                                  "size": -1, "cipherSuite": ""}]})",
                              R"({"buildId": 1, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u",
                                  "size": 1, "cipherSuite": "", "required": "yes"}]})"}) {
    EXPECT_ANY_THROW(read_update_details(parse_description(refused))) << refused;
  }
}

TEST(UpdateDescription, DependenciesNameDepotsOfTheBuildWithoutCycles) {
  // Depots as "name:dependency,dependency".
  const auto details = [](const std::vector<std::string>& depots) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& each : depots) {
      const std::size_t colon = each.find(':');
      nlohmann::json depends_on = nlohmann::json::array();
      // For "a:b,c" the colon is at 1: at starts at 2, the comma at 3 gives "b", then at is 4, no
      // further comma is found, min gives the length 5 and "c" is taken, and at becomes 6 and ends
      // the loop. Without a colon, colon + 1 wraps to 0, and the npos test keeps the loop from
      // running.
      for (std::size_t at = colon + 1; colon != std::string::npos && at <= each.size();) {
        const std::size_t comma = std::min(each.find(',', at), each.size());
        depends_on.push_back(each.substr(at, comma - at));
        at = comma + 1;
      }
      list.push_back({{"name", each.substr(0, colon)}, {"url", "u"}, {"size", 1}, {"cipherSuite", ""},
                      {"dependsOn", depends_on}});
    }
    return nlohmann::json{{"buildId", 2}, {"version", "2"}, {"branch", "b"}, {"depots", list}};
  };
  struct dependency_case {
    std::vector<std::string> depots;
    const char* refusal;  // null: read
  };
  // Shared dependencies and one named twice are fine; only real cycles are refused. Names are
  // case-sensitive, so "A" does not match "a". In the row with "x", a merely leads into the cycle
  // of b and c, and the message names b, which is on it.
  const dependency_case cases[] = {
      {{"a:b", "b:c", "c"}, nullptr},
      {{"a:b,c", "b:d", "c:d", "d"}, nullptr},
      {{"a:b,b", "b"}, nullptr},
      {{"a:nosuch", "b"}, "depot 'a' depends on 'nosuch', which the build does not have"},
      {{"a:b", "b:A"}, "depot 'b' depends on 'A', which the build does not have"},
      {{"a:a"}, "depot 'a' depends on itself"},
      {{"a:b", "b:c", "c:a"}, "depot 'a' depends on itself"},
      {{"x", "a:b", "b:c", "c:b"}, "depot 'b' depends on itself"},
      {{"a", "b", "a"}, "the build names depot 'a' twice"},
  };
  for (const dependency_case& each : cases) {
    const nlohmann::json text = details(each.depots);
    if (each.refusal == nullptr) {
      // Reading must keep all the depots, including those that others depend on.
      EXPECT_EQ(read_update_details(text).depots_size(), static_cast<int>(each.depots.size())) << text;
      continue;
    }
    try {
      read_update_details(text);
      ADD_FAILURE() << "read " << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), each.refusal) << text;
    }
  }
  // A chain as long as the host cares to make is walked without recursion.
  std::vector<std::string> chain;
  for (int i = 0; i < 100000; ++i) chain.push_back("d" + std::to_string(i) + ":d" + std::to_string(i + 1));
  // Closes the chain d0, d1 and so on up to d100000 into one cycle of 100001 depots. Without this
  // entry the last dependency would name a depot that the build lacks, and the throw would have
  // another cause.
  chain.push_back("d100000:d0");
  EXPECT_THROW(read_update_details(details(chain)), std::invalid_argument);
}

TEST(PipelineAddress, ParsesOnlyTheWholeForm) {
  struct address_case {
    const char* text;
    bool valid;
    const char* name;
    const char* path;
  };
  const address_case cases[] = {
      {"pipeline://core/bin/app.dll", true, "core", "bin/app.dll"},
      {"pipeline://core_2/a/b/c.d", true, "core_2", "a/b/c.d"},
      {"pipeline://core/", false, "core", ""},
      {"pipeline:///x", false, "", "x"},
      {"pipeline://core/my file.txt", false, "", ""},
      {"pipeline://co-re/a", false, "", ""},
      {"pipeline://core", false, "", ""},
      {"http://core/a", false, "", ""},
      {" pipeline://core/a", false, "", ""},
  };
  for (const address_case& each : cases) {
    uri address;
    address.parse(each.text);
    EXPECT_EQ(address.valid(), each.valid) << each.text;
    EXPECT_EQ(address.name(), each.name) << each.text;
    EXPECT_EQ(address.path(), each.path) << each.text;
  }
  // Building from parts gives back the same text that the first row parses.
  EXPECT_EQ(uri("core", "bin/app.dll").to_string(), "pipeline://core/bin/app.dll");
}

TEST(VersionCompare, GroupsDecideInOrder) {
  struct version_case {
    const char* a;
    const char* b;
    int result;
  };
  const version_case cases[] = {
      {"7.0", "10.0", 1},  {"10.0.19041.1", "10.0", 4}, {"10.0", "10.0.0", 2}, {"10", "10.0.0.0", 2},
      {"", "10.0", 0},     {"8.1", "10.0", 1},          {"x10", "10.0", 0},    {"1..2", "1", 0},
      {"99999999999", "1", 0},
      // Only the pairs compared count: a group beyond int after the deciding pair does not.
      {"7.0.99999999999", "10.0", 1},
      {"10.0", "7.0.99999999999", 4},
      {"10.0.99999999999", "10.0", 0},
      {"10.0.1", "10.0.99999999999", 0},
  };
  for (const version_case& each : cases) {
    EXPECT_EQ(compare_versions(each.a, each.b), each.result) << each.a << " vs " << each.b;
  }
}

}  // namespace
}  // namespace vexo::pipeline
