// Tags: the destination test, expansion, command lines, brand replacement, and detection rules
// against real folders, registry values and a Steam library.

#include <gtest/gtest.h>
#include <unistd.h>

#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/tags.h"
#include "vexo/util/registry_key.h"

namespace vexo::installer::test {
namespace {

using protocol::installer::Installer_Detection;

// A destination passes when each complete {name} in it is a key of the map whose value is not
// empty, and text without a complete tag passes as it stands. So {backend_root}\{plugin_path}\x
// passes, while {plugin_path}\{missing}\x fails on its second tag although the first one is known.
TEST(installer_tags, destinations_are_installable_when_every_tag_has_a_value) {
  // The keys carry their braces, the same form in which tags_in returns a tag. {empty} is present
  // but holds no text; it has to count like an absent tag, since {empty}\x would otherwise shrink
  // to \x.
  const tag_map tags{{"{backend_root}", "/b"}, {"{plugin_path}", "/p"}, {"{empty}", ""}};
  struct destination_case {
    // {depot} has no entry in this map and gets no special treatment here, so it is refused,
    // although expand_tags fills it from a parameter of its own. The last row puts {nope} between
    // 200,000 opening and 200,000 closing braces: the scan still has to find that one tag and
    // refuse it.
    std::string destination;
    bool installable;
  } cases[] = {
      {"{backend_root}\\drivers", true},
      {"{frontend_root}\\{plugin_path}\\x", false},  // the first tag has no value here
      {"{backend_root}\\{plugin_path}\\x", true},
      {"{plugin_path}\\{missing}\\x", false},
      {"{empty}\\x", false},
      {"{depot}\\x", false},
      {"C:\\x", true},
      {"{unclosed\\x", true},
      {"}{plugin_path}{", true},
      {std::string(200000, '{') + "{nope}" + std::string(200000, '}'), false},
  };
  // The message is cut to 40 characters because the last destination is 400,006 characters long.
  for (const auto& c : cases) EXPECT_EQ(is_installable(c.destination, tags), c.installable) << c.destination.substr(0, 40);
  // Only the innermost pair makes a tag, so {{y}} gives {y} and its outer braces are plain text.
  // The {z at the end is not closed and gives nothing.
  EXPECT_EQ(tags_in("a{x}b{{y}}{z"), (std::vector<std::string>{"{x}", "{y}"}));
}

// expand_tags takes {depot} from its second argument and other tags from the map, and returns a
// host path: drive C: becomes the C folder under the fixture's root and backslashes become
// slashes. {depot}/bin/{other}.exe with the depot C:\d therefore ends as
// <root>/C/d/bin/{other}.exe, the unknown tag left as text.
TEST_F(installer_test, expansion_replaces_placeholders_depot_and_tags) {
  const std::string backend = configuration::paths::install_root().string();
  const std::string drive_c = (root() / "C").string();
  struct expansion_case {
    std::string text;
    std::string depot;
    // With an empty map {backend_root} still expands, to the install root, but an entry in the map
    // wins over that default, as the /elsewhere row shows. An empty depot replaces {depot} with
    // nothing, so the last row gives an empty path and not the literal tag.
    tag_map tags;
    std::string expected;
  } cases[] = {
      {"{depot}/bin/{other}.exe", "C:\\d", {}, drive_c + "/d/bin/{other}.exe"},
      {"{backend_root}\\drivers\\x.inf", "", {}, backend + "/drivers/x.inf"},
      {"{backend_root}\\x", "", {{"{backend_root}", "/elsewhere"}}, "/elsewhere/x"},
      {"{plugin_path}/p.dll", "/depot", {{"{plugin_path}", "/games/g"}}, "/games/g/p.dll"},
      {"{depot}", "", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tags(c.text, c.depot, c.tags).string(), c.expected) << c.text;
}

TEST_F(installer_test, command_lines_and_driver_packages_are_resolved_for_the_depot) {
  protocol::installer::CommandLine command;
  command.set_executable("{depot}\\setup.exe");
  command.add_arguments("--root={backend_root}");
  // An unknown tag in an argument is passed on as written and raises no error.
  command.add_arguments("{unknown}");
  const auto resolved = resolve_command_line(command, "/depots/hub");
  EXPECT_EQ(resolved.executable(), "/depots/hub/setup.exe");
  EXPECT_EQ(resolved.arguments(0), "--root=" + configuration::paths::install_root().string());
  EXPECT_EQ(resolved.arguments(1), "{unknown}");

  protocol::installer::DriverPackage package;
  package.set_package_name("pkg");
  auto* driver = package.add_drivers();
  driver->set_source("{depot}\\drivers\\x.inf");
  driver->set_destination("{backend_root}\\drivers");
  driver->set_hardware_id("ROOT\\VEXO");
  // Of a driver only the source is resolved, because it lies in the depot. The destination keeps
  // {backend_root} even though the same tag was expanded in the argument above, so whoever uses
  // the destination as a folder still has to expand it.
  const auto resolved_package = resolve_driver_package(package, "/depots/hub");
  EXPECT_EQ(resolved_package.drivers(0).source(), "/depots/hub/drivers/x.inf");
  EXPECT_EQ(resolved_package.drivers(0).destination(), "{backend_root}\\drivers");
  EXPECT_EQ(resolved_package.drivers(0).hardware_id(), "ROOT\\VEXO");
  EXPECT_EQ(resolved_package.package_name(), "pkg");
}

// The executable is put in quotes and the arguments follow, each after one space and exactly as
// given. An argument with a space gets no quotes of its own: "two words" can't be told from two
// arguments in the resulting text.
TEST(installer_tags, command_line_text_and_brand_replacement) {
  protocol::installer::CommandLine command;
  command.set_executable("C:\\a b\\x.exe");
  EXPECT_EQ(command_line_to_string(command), "\"C:\\a b\\x.exe\"");
  command.add_arguments("-s");
  command.add_arguments("two words");
  EXPECT_EQ(command_line_to_string(command), "\"C:\\a b\\x.exe\" -s two words");

  // In the first row the replacement contains the token itself. The inserted text must not be
  // searched again, or the replacement would never come to an end; {brand} {brand} grows by one x
  // at each place and stops there.
  struct brand_case {
    const char* text;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"{brand} {brand}", "{brand}x", "{brand}x {brand}x"},
      {"{brand} Hub", "Corvella", "Corvella Hub"},
      {"no token", "Corvella", "no token"},
      {"{brand}{brand}", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_brand(c.text, "{brand}", c.replacement), c.expected) << c.text;
}

// The tag is given without braces here, while the map that detection fills uses {tag} as its key.
// An empty append is set all the same and means that nothing is added to the folder.
Installer_Detection file_rule(const std::string& tag, const std::string& path, std::vector<std::string> landmarks = {},
                              const std::string& append = {}) {
  Installer_Detection rule;
  rule.set_tag(tag);
  rule.set_file_path(path);
  for (const auto& landmark : landmarks) rule.add_landmark_files(landmark);
  rule.set_path_append(append);
  return rule;
}

// Each row applies one rule to one map. The place comes from the caller's value if the map has
// one, otherwise from the rule's path; then the landmarks must exist and the appended part must
// lead to something real. A caller's value that fails isn't replaced by the rule's path: several
// rows give a bad value beside a path that exists and still expect no result.
TEST_F(installer_test, detection_rules_against_real_folders) {
  const fs::path game = root() / "C" / "Games" / "x";
  write_file(game / "game.exe", "MZ");
  write_file(game / "bin" / "x.dll", "MZ");
  fs::create_directories(game / "plugins");
  // The link leads to the complete game folder, so whatever a row looks for through it does exist.
  // The refusals in those rows can then only come from the link itself.
  fs::create_symlink(game, root() / "link");
  const std::string game_windows = "C:\\Games\\x";
  struct rule_case {
    const char* what;
    Installer_Detection rule;
    tag_map given;
    std::optional<std::string> expected;  // the value of {plugin_path}, or absent
  } cases[] = {
      {"existing folder", file_rule("plugin_path", game_windows), {}, game.string()},
      {"dots resolved by the text", file_rule("plugin_path", game_windows + "\\bin\\..\\.\\"), {}, game.string()},
      // A place that is, or passes through, a link is never taken: the link could lead anywhere.
      {"a link", file_rule("plugin_path", (root() / "link").string()), {}, std::nullopt},
      {"through a link", file_rule("plugin_path", (root() / "link" / "bin").string()), {}, std::nullopt},
      {"dots after a link", file_rule("plugin_path", (root() / "link" / "bin" / "..").string()), {}, std::nullopt},
      {"landmark through a link", file_rule("plugin_path", game_windows, {"..\\..\\..\\link\\game.exe"}), {},
       std::nullopt},
      {"appended through a link", file_rule("plugin_path", game_windows, {}, "..\\..\\..\\link\\plugins"), {},
       std::nullopt},
      {"caller's value through a link", file_rule("plugin_path", game_windows), {{"{plugin_path}", (root() / "link").string()}},
       std::nullopt},
      {"relative place", file_rule("plugin_path", "bin"), {}, std::nullopt},
      {"landmark present", file_rule("plugin_path", game_windows, {"bin\\x.dll"}), {}, game.string()},
      {"absolute landmark", file_rule("plugin_path", game_windows, {game_windows + "\\game.exe"}), {}, game.string()},
      {"landmark missing", file_rule("plugin_path", game_windows, {"bin\\x.dll", "bin\\y.dll"}), {}, std::nullopt},
      {"nothing there", file_rule("plugin_path", "C:\\Games\\none"), {}, std::nullopt},
      {"empty path", file_rule("plugin_path", ""), {}, std::nullopt},
      {"program's folder with ./", file_rule("plugin_path", game_windows + "\\game.exe", {"./bin/x.dll"}, "./plugins"),
       {}, (game / "plugins").string()},
      {"program's folder with ../", file_rule("plugin_path", game_windows + "\\game.exe", {}, "../plugins"), {},
       (game / "plugins").string()},
      {"append missing", file_rule("plugin_path", game_windows, {}, "nowhere"), {}, std::nullopt},
      {"empty tag disables", file_rule("", game_windows), {}, std::nullopt},
      {"caller's value kept when landmarks exist", file_rule("plugin_path", "C:\\other", {"bin/x.dll"}),
       {{"{plugin_path}", game.string()}}, game.string()},
      {"caller's value dropped without landmarks", file_rule("plugin_path", game_windows, {"missing.dll"}),
       {{"{plugin_path}", game.string()}}, std::nullopt},
      // An empty value names no folder, not the current one, whatever that holds.
      {"caller's empty value names no folder", file_rule("plugin_path", game_windows, {"game.exe"}),
       {{"{plugin_path}", ""}}, std::nullopt},
      {"caller's empty value with nothing appended", file_rule("plugin_path", game_windows), {{"{plugin_path}", ""}},
       std::nullopt},
  };
  const fs::path previous_folder = fs::current_path();
  // The game folder becomes the current one so that a wrongly accepted relative or empty place
  // would succeed: "bin" and "game.exe" both exist here. From an unrelated folder those rows would
  // pass even if such places were resolved against the current folder.
  fs::current_path(game);
  for (const auto& c : cases) {
    // The rules change the map in place, so each row works on its own copy of what the caller
    // gave.
    tag_map tags = c.given;
    detection_rules rules;
    *rules.Add() = c.rule;
    apply_detection_rules(rules, tags);
    const auto found = tags.find("{plugin_path}");
    if (c.expected) {
      ASSERT_NE(found, tags.end()) << c.what;
      EXPECT_EQ(found->second, *c.expected) << c.what;
    } else {
      // A refused place means the key is gone, even when the caller supplied it. It isn't left
      // behind with an empty or stale value.
      EXPECT_EQ(found, tags.end()) << c.what;
    }
  }
  fs::current_path(previous_folder);
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Warning,
                            "A detected folder passes through a link, not used: " + (root() / "link").string() + "\n"));
}

TEST_F(installer_test, rules_from_another_tag_the_registry_and_steam) {
  const fs::path game = root() / "C" / "Games" / "G";
  write_file(game / "bin" / "game.exe", "MZ");
  util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Game").set_string("Path", "C:\\Games\\G", true);
  const fs::path steam = root() / "C" / "Steam";
  // The Steam rule is followed in steps: InstallPath gives the library, appmanifest_570.acf there
  // gives the installdir "dota", that names the folder steamapps/common/dota, and the rule's
  // append adds "game".
  write_file(steam / "steamapps" / "appmanifest_570.acf", R"("AppState" { "installdir" "dota" })");
  fs::create_directories(steam / "steamapps" / "common" / "dota" / "game");
  util::registry_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam").set_string("InstallPath", "C:\\Steam", true);

  detection_rules rules;
  auto* registry = rules.Add();
  registry->set_tag("game");
  // The path is written with forward slashes here but with backslashes where the value was stored,
  // and both must name the same key.
  registry->mutable_registry()->set_registry_path("HKEY_LOCAL_MACHINE/SOFTWARE/Maker/Game");
  registry->mutable_registry()->set_registry_key("Path");
  registry->mutable_registry()->set_executable("bin/game.exe");
  registry->add_landmark_files("bin/game.exe");
  // The key and the executable both exist, but the rule doesn't say which value holds the folder,
  // so it yields no tag.
  auto* no_key = rules.Add();
  no_key->set_tag("no_key");
  no_key->mutable_registry()->set_registry_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Game");
  no_key->mutable_registry()->set_executable("bin/game.exe");
  // This rule starts from the value that the "game" rule found and adds bin. The "dangling" rule
  // below does the same with a tag that nothing sets, and so gets no value.
  auto* another = rules.Add();
  another->set_tag("bin");
  another->set_another_tag("game");
  another->set_path_append("bin");
  auto* dangling = rules.Add();
  dangling->set_tag("dangling");
  dangling->set_another_tag("absent");
  auto* steam_rule = rules.Add();
  steam_rule->set_tag("dota");
  steam_rule->mutable_steam()->set_app_id("570");
  steam_rule->set_path_append("game");
  auto* bundle = rules.Add();
  bundle->set_tag("bundle");
  bundle->mutable_osx_bundle()->set_bundle_id("com.x");

  // Extra tags from the caller are taken over, but {backend_root} is reset to the install root.
  // This is the opposite of expand_tags, where the map's own entry wins, so a caller can't
  // redirect that tag through the map built here.
  const tag_map tags = build_tag_map({{"{custom}", "value"}, {"{backend_root}", "/not/taken"}}, rules);
  EXPECT_EQ(tags.at("{game}"), game.string());
  EXPECT_EQ(tags.at("{bin}"), (game / "bin").string());
  EXPECT_EQ(tags.at("{dota}"), (steam / "steamapps" / "common" / "dota" / "game").string());
  EXPECT_EQ(tags.at("{custom}"), "value");
  EXPECT_EQ(tags.at("{backend_root}"), configuration::paths::install_root().string());
  for (const char* absent : {"{no_key}", "{dangling}", "{bundle}"}) EXPECT_EQ(tags.count(absent), 0u) << absent;
}

}  // namespace
}  // namespace vexo::installer::test
