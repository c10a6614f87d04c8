/*
 * Shell links go through their text form and through files, then get compared field by field. One
 * link full of awkward values serves twice: as data that must survive a save and load, and as
 * prior content that a refused parse must leave alone. Tests that touch the disk work below a
 * temporary machine root.
 */
#include "winsys/shell_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_machine_root.h"

namespace {

using root_folder = winsys_test::scoped_machine_root;

winsys::shell_link full_link() {
  winsys::shell_link link;
  link.set_path("C:\\Program Files\\NIMBRA\\nimbra.exe");
  link.set_arguments("--start \"100%\"");
  link.set_working_directory("C:\\Program Files\\NIMBRA");
  link.set_icon_location("C:\\Program Files\\NIMBRA\\icon.ico", -3);
  // The explicit length carries the text past its inner zero byte. The text has 23 characters, so
  // 24 also takes in the literal's terminator and the description ends with a zero byte.
  link.set_description(std::string("two\nlines\r\nand a \0 byte", 24));
  return link;
}

void expect_same(const winsys::shell_link& a, const winsys::shell_link& b) {
  EXPECT_EQ(a.path(), b.path());
  EXPECT_EQ(a.arguments(), b.arguments());
  EXPECT_EQ(a.working_directory(), b.working_directory());
  EXPECT_EQ(a.icon_location(), b.icon_location());
  EXPECT_EQ(a.icon_index(), b.icon_index());
  EXPECT_EQ(a.description(), b.description());
}

TEST(ShellLink, SavedLinksReadBackWhole) {
  root_folder root;
  const winsys::shell_link saved = full_link();
  ASSERT_EQ(saved.save(root / "a.lnk"), winsys::S_OK);
  winsys::shell_link loaded;
  ASSERT_EQ(loaded.load(root / "a.lnk"), winsys::S_OK);
  expect_same(loaded, saved);
  struct stat info;
  ASSERT_EQ(stat((root / "a.lnk").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  winsys::shell_link replacement;
  replacement.set_path("/other.exe");
  ASSERT_EQ(replacement.save(root / "a.lnk"), winsys::S_OK);
  ASSERT_EQ(loaded.load(root / "a.lnk"), winsys::S_OK);
  // The replacement sets only a path, so this also fails if loading leaves old values in the
  // fields that are now empty.
  expect_same(loaded, replacement);
}

TEST(ShellLink, TheFileIsTheDocumentedText) {
  winsys::shell_link link;
  link.set_path("a%b");
  link.set_description("x\ny");
  // A percent sign is itself escaped (% is 0x25), which keeps it from reading back as the start of
  // an escape. Fields without a value still get their line.
  EXPECT_EQ(link.to_text(),
            "NimbraShellLink 1\ntarget=a%25b\narguments=\nworking_directory=\nicon_location=\nicon_index=0\n"
            "description=x%0Ay\n");
}

TEST(ShellLink, TextThatIsNotALinkIsRefused) {
  const char* refused[] = {
      "",
      "NimbraShellLink 2\n",
      "not a link\n",
      "NimbraShellLink 1\ntarget\n",
      "NimbraShellLink 1\nunknown=1\n",
      "NimbraShellLink 1\ntarget=a\ntarget=b\n",
      "NimbraShellLink 1\ntarget=%4\n",
      "NimbraShellLink 1\ntarget=%zz\n",
      "NimbraShellLink 1\ntarget=cr\r\n",
      "NimbraShellLink 1\nicon_index=\n",
      "NimbraShellLink 1\nicon_index=12x\n",
      "NimbraShellLink 1\nicon_index=99999999999\n",
  };
  for (const char* text : refused) {
    // Starting from a full link exposes a half-applied parse: in the duplicate case target=a is
    // valid by itself, yet must not stick.
    winsys::shell_link link = full_link();
    EXPECT_FALSE(winsys::shell_link::parse(text, link)) << text;
    expect_same(link, full_link());
  }
  winsys::shell_link link;
  EXPECT_TRUE(winsys::shell_link::parse("NimbraShellLink 1\ntarget=%41%62", link));
  EXPECT_EQ(link.path(), "Ab") << "the last line needs no line end";
  EXPECT_FALSE(winsys::shell_link::parse(std::string(winsys::shell_link::max_file_size + 1, 'x'), link));
}

TEST(ShellLink, LoadAndSaveFailures) {
  root_folder root;
  winsys::shell_link link;
  // The low 16 bits carry the Win32 code: 2 for a missing file, 3 for a missing folder, 13 for
  // invalid data.
  EXPECT_EQ(link.load(root / "missing.lnk"), static_cast<winsys::hresult>(0x80070002u));
  EXPECT_EQ(link.save(root / "no/folder/a.lnk"), static_cast<winsys::hresult>(0x80070003u));
  winsys_test::write_file(root / "junk.lnk", "junk");
  EXPECT_EQ(link.load(root / "junk.lnk"), static_cast<winsys::hresult>(0x8007000Du));
  EXPECT_EQ(link.load(root.path()), static_cast<winsys::hresult>(0x8007000Du)) << "a folder";
}

}  // namespace
