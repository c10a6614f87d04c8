// The KeyValues reader: pairs, blocks, case of keys, comments, malformed text, deep nesting.

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "vexo/installer/vdf.h"

namespace vexo::installer::test {
namespace {

using vdf::node;

// The node as one line: attributes, then children in braces, all by key order.
std::string dump(const node& n) {
  std::string out;
  for (const auto& [key, value] : n.attributes) out += key + "=" + value + ";";
  for (const auto& [key, child] : n.children) out += key + "{" + dump(child) + "}";
  return out;
}

TEST(installer_vdf, texts_read_as_expected) {
  struct text_case {
    const char* text;
    const char* read;
  } cases[] = {
      {R"("a" "b" "a" "c")", "a=c;"},
      {R"("Name" "x" "NAME" "y")", "name=y;"},
      {R"("a" "b" } "c" "d")", "a=b;c=d;"},
      {"\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n}\n",
       "appstate{appid=570;installdir=dota 2 beta;}"},
      // A closing brace inside a quoted value ends the block; the rest is read outside it.
      {R"("k" { "v" "a}b" } "x" "y")", " } = ;k{}"},
      // From a backslash to the line end, quotes and braces are skipped.
      {"\\ \"a\" { \"b\"\n\"c\" \"d\"", "c=d;"},
      {"// \"a\" \"b\"\n\"c\" \"d\"", "a=b;c=d;"},
      {R"("a" "x\\y{}" "k" { "in" { "deep" "1" } "v" "2" })", "a=x\\\\y{};k{v=2;in{deep=1;}}"},
      // A brace without a key empties its level (not the levels above).
      {R"("a" "b" { "c" "d")", ""},
      {R"("k" { "a" "b" { } } "x" "y")", "x=y;k{}"},
      // A later block of a key replaces the earlier one whole.
      {R"("k" { "a" "1" } "K" { "b" "2" })", "k{b=2;}"},
      // Unfinished parts at the end are dropped.
      {R"("a" "b" "c" "unfinished)", "a=b;"},
      {R"("a" "b" "c" { "d" "e")", "a=b;"},
      {R"("" "x" "y")", "x=y;"},
  };
  for (const auto& c : cases) {
    node n;
    vdf::parse(n, c.text);
    EXPECT_EQ(dump(n), c.read) << c.text;
  }
}

TEST(installer_vdf, lookups_ignore_case_and_empty_text_keeps_the_node) {
  node n;
  vdf::parse(n, R"("LibraryFolders" { "1" "D:\\Games" "2" { "path" "E:\\x" } } "Key" "Value")");
  EXPECT_TRUE(n.has("libraryfolders"));
  EXPECT_TRUE(n.has("KEY"));
  EXPECT_EQ(n.value("kEy"), "Value");
  EXPECT_FALSE(n.has("Value"));
  const node folders = n.child("LIBRARYFOLDERS");
  EXPECT_EQ(folders.value("1"), "D:\\\\Games");
  EXPECT_TRUE(folders.has("2"));
  EXPECT_EQ(folders.value("2"), "");
  EXPECT_EQ(folders.child("2").value("PATH"), "E:\\\\x");
  EXPECT_EQ(n.child("missing").attributes.size(), 0u);

  vdf::parse(n, "");
  EXPECT_EQ(n.value("key"), "Value");
  vdf::parse(n, R"({ "a" "b")");
  EXPECT_EQ(n.value("key"), "Value");
  vdf::parse(n, R"("other" "1")");
  EXPECT_FALSE(n.has("key"));
}

TEST(installer_vdf, deep_nesting_is_read_to_the_limit_without_recursion) {
  std::string text;
  const std::size_t levels = 200000;
  for (std::size_t i = 0; i < levels; ++i) text += "\"k\"{";
  text += "\"leaf\" \"1\"";
  for (std::size_t i = 0; i < levels; ++i) text += "}";
  node n;
  vdf::parse(n, text);
  std::size_t depth = 0;
  const node* current = &n;
  while (current->has("k")) {
    current = &current->children.at("k");
    ++depth;
  }
  // The block max_depth deep is the deepest one read; the one below it is empty.
  EXPECT_EQ(depth, node::max_depth + 1);
  EXPECT_FALSE(current->has("leaf"));

  node shallow;
  vdf::parse(shallow, R"("a" { "b" { "leaf" "1" } })");
  EXPECT_EQ(shallow.child("a").child("b").value("leaf"), "1");
}

TEST_F(installer_test, load_file_reads_whole_files_and_refuses_missing_ones) {
  std::string text = "\"root\" {";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\" \"v" + std::to_string(i) + "\"\n";
  text += "}";
  write_file(root() / "big.vdf", text);
  node n;
  vdf::load_file(n, root() / "big.vdf");
  EXPECT_EQ(n.child("root").attributes.size(), 20000u);
  EXPECT_EQ(n.child("root").value("k19999"), "v19999");
  try {
    vdf::load_file(n, root() / "missing.vdf");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open file!");
  }
}

}  // namespace
}  // namespace vexo::installer::test
