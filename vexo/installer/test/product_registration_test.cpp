// The product's entry (registry dumps of the Uninstall key), its links read back, and the
// cleaning of the compatibility flags.

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/util/platform/folders.h"
#include "winsys/registry.h"
#include "winsys/shell_link.h"
#include "winsys/unicode.h"

namespace vexo::installer::test {
namespace {

// Has the installer write the product's Uninstall entry and its links, then reads them back
// through the winsys registry and link classes and compares them with exact expected text.
// Placeholders such as {brand} and {backend_root} are resolved on the way, so the expected values
// also fix how they are replaced. Removal is tested against the same entry, to show that it takes
// away the product's key and leaves its parent. The last test seeds compatibility values, runs the
// cleaning once over all of them and checks each one afterwards.
constexpr const char* uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* layers = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr const char* guid = "{6F1C2A8E-0B7D-4E35-9A41-2C7F0E9D5B13}";

// The key's values as "name=type:text" lines, in the order they were set.
std::vector<std::string> dump(winsys::registry_root root, const std::string& key) {
  std::vector<std::pair<std::string, winsys::registry_value>> values;
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one. On failure the list stays empty and the caller's comparison fails too.
  EXPECT_EQ(winsys::registry_enum_values(root, key, values), winsys::ERROR_SUCCESS) << key;
  std::vector<std::string> lines;
  for (const auto& [name, value] : values) {
    // Numbers are shown as "dword:", and strings carry their numeric type, so a value stored under
    // the wrong type shows up in the comparison. A value that reads as neither gives no line.
    if (const auto number = winsys::registry_dword(value); value.type == winsys::REG_DWORD && number) {
      lines.push_back(name + "=dword:" + std::to_string(*number));
    } else if (const auto text = winsys::registry_string(value)) {
      lines.push_back(name + "=" + std::to_string(value.type) + ":" + winsys::utf16_to_utf8(*text));
    }
  }
  return lines;
}

protocol::installer::Installer section() {
  protocol::installer::Installer installer;
  auto* product = installer.mutable_product();
  product->set_guid(guid);
  // The placeholder appears twice so that replacing only the first occurrence would be noticed.
  product->set_name("{brand} Hub {brand}");
  product->set_publisher("{brand}");
  product->set_icon("{backend_root}\\nimbra.exe");
  product->set_link_about("https://example.invalid/about");
  product->set_link_help("https://example.invalid/help");
  auto* uninstaller = installer.mutable_user_uninstaller();
  uninstaller->set_executable("{updater_root}\\nimbra_updater.exe");
  uninstaller->add_arguments("--uninstall");
  uninstaller->add_arguments("{backend_root}");
  return installer;
}

TEST_F(installer_test, the_product_entry_holds_its_ten_values_in_order) {
  branded_installer object;
  // The brand contains its own placeholder. Replaced text must not be scanned again: "{brand} Hub
  // {brand}" becomes "{brand}x Hub {brand}x" and stops there.
  object.brand = "{brand}x";
  ASSERT_TRUE(object._save_product_information(section(), "2.4.1"));
  const std::string root_folder = configuration::paths::install_root().string();
  // Comparing the whole list fixes order and number as well as content. In the uninstall command
  // only the executable is resolved and quoted; the argument "{backend_root}" is stored as it
  // stands. The backslash after a folder placeholder comes out as "/".
  EXPECT_EQ(dump(winsys::HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\" + guid),
            (std::vector<std::string>{
                "DisplayName=1:{brand}x Hub {brand}x",
                "DisplayVersion=1:2.4.1",
                "Publisher=1:{brand}x",
                "DisplayIcon=1:" + root_folder + "/nimbra.exe",
                "URLInfoAbout=1:https://example.invalid/about",
                "HelpLink=1:https://example.invalid/help",
                "UninstallString=1:\"" + configuration::paths::updater_root().string() +
                    "/nimbra_updater.exe\" --uninstall {backend_root}",
                "ModifyPath=1:\"\"",
                "NoModify=dword:0",
                "NoRepair=dword:1",
            }));

  object._remove_product_information(section().product());
  EXPECT_EQ(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, std::string(uninstall) + "\\" + guid),
            winsys::ERROR_FILE_NOT_FOUND);
  // Removal must stop at the product's own key, since entries of other products live under the
  // same parent.
  EXPECT_EQ(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, uninstall), winsys::ERROR_SUCCESS);
}

// With an empty guid the key path would end at the Uninstall key shared by all products. Saving is
// therefore refused, while removing counts as done because there is nothing to remove, and the
// parent key is not even created.
TEST_F(installer_test, a_product_without_guid_writes_and_removes_nothing) {
  branded_installer object;
  auto nameless = section();
  nameless.mutable_product()->clear_guid();
  EXPECT_FALSE(object._save_product_information(nameless, "1"));
  EXPECT_TRUE(object._remove_product_information(nameless.product()));
  EXPECT_EQ(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, uninstall), winsys::ERROR_FILE_NOT_FOUND);
}

TEST_F(installer_test, links_go_to_the_public_desktop_and_the_start_menu) {
  branded_installer object;
  protocol::installer::Shortcut shortcut;
  shortcut.set_name("{brand} Hub");
  shortcut.set_path("{frontend_root}\\nimbra.exe");
  shortcut.set_description("not used");
  shortcut.set_on_desktop(true);
  shortcut.set_on_start_menu(true);
  const fs::path desktop = util::platform::get_known_folder_path(winsys::FOLDERID_PublicDesktop) / "Corvanta Hub.lnk";
  const fs::path start_menu = util::platform::get_known_folder_path(winsys::FOLDERID_CommonStartMenu) / "Programs" /
                              "Vexo" / "Corvanta Hub.lnk";
  const fs::path target = configuration::paths::frontend_root() / "nimbra.exe";

  // The installer's own setting overrides the shortcut's wish for a desktop link. Skipping it is
  // not a failure, so the call still returns true.
  object.desktop_shortcut = false;
  EXPECT_TRUE(object._create_shortcut(shortcut));
  EXPECT_FALSE(fs::exists(desktop));
  protocol::installer::Installation record;
  *record.add_shortcuts() = shortcut;
  EXPECT_FALSE(object._had_desktop_shortcut(record));

  object.desktop_shortcut = true;
  EXPECT_TRUE(object._create_shortcut(shortcut));
  for (const fs::path& link_file : {desktop, start_menu}) {
    winsys::shell_link link;
    ASSERT_EQ(link.load(link_file.string()), winsys::S_OK) << link_file;
    EXPECT_EQ(link.path(), target.string());
    EXPECT_EQ(link.working_directory(), target.parent_path().string());
    // The description set above must not reach the link.
    EXPECT_EQ(link.description(), "");
  }
  EXPECT_TRUE(object._had_desktop_shortcut(record));
  // The link file is still on disk, so this shows that the record must ask for a desktop link as
  // well. Together with the earlier check, both the record and the file are needed.
  record.mutable_shortcuts(0)->set_on_desktop(false);
  EXPECT_FALSE(object._had_desktop_shortcut(record));

  // Only brands of the fixed list reach file names; names with separators are refused.
  object.brand = "../../evil";
  record.mutable_shortcuts(0)->set_on_desktop(true);
  EXPECT_TRUE(object._had_desktop_shortcut(record));
  // The names cover both separators, the parent folder and a drive prefix, each of which could
  // place the link outside its intended folder.
  for (const char* name : {"..\\Hub", "a/b", "..", "C:x"}) {
    shortcut.set_name(name);
    EXPECT_FALSE(object._create_shortcut(shortcut)) << name;
  }
}

TEST_F(installer_test, compatibility_flags_lose_runasadmin_for_the_products_programs) {
  // The Layers key does not exist yet. The cleaning has to log that and return.
  fix_compatibility_options();
  // A whole line: the next record starts on its own.
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error, "Failed to open registry key: 2\n"));

  ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_CURRENT_USER, layers), winsys::ERROR_SUCCESS);
  // The flag is removed only as a whole word, together with one space: "WIN8RTM RUNASADMIN
  // HIGHDPIAWARE" becomes "WIN8RTM HIGHDPIAWARE", while "RUNASADMINX" stays. If nothing remains,
  // the value is deleted. Two such values stand next to each other, so deleting during enumeration
  // would show up if it skipped the second. The program name is matched by case, and values of
  // type REG_EXPAND_SZ are left alone.
  struct flag_case {
    std::string name;
    std::uint32_t type;
    std::string data;
    std::optional<std::string> after;  // nothing: deleted
  } cases[] = {
      {"C:\\Program Files\\NIMBRA\\nimbra.exe", winsys::REG_SZ, "~ RUNASADMIN", "~"},
      {"C:\\x\\nimbra_a.exe", winsys::REG_SZ, "RUNASADMIN", std::nullopt},
      {"C:\\x\\nimbra_b.exe", winsys::REG_SZ, "RUNASADMIN", std::nullopt},
      {"C:\\x\\nimbra_c.exe", winsys::REG_SZ, "WIN8RTM RUNASADMIN HIGHDPIAWARE", "WIN8RTM HIGHDPIAWARE"},
      {"C:\\x\\nimbra_d.exe", winsys::REG_SZ, "A  RUNASADMINX", "A  RUNASADMINX"},
      {"C:\\x\\NIMBRA.exe", winsys::REG_SZ, "RUNASADMIN", "RUNASADMIN"},
      {"C:\\x\\nimbra_e.exe", winsys::REG_EXPAND_SZ, "RUNASADMIN", "RUNASADMIN"},
      {"C:\\other.exe", winsys::REG_SZ, "~ RUNASADMIN", "~ RUNASADMIN"},
  };
  for (const auto& c : cases) {
    const auto units = winsys::utf8_to_utf16(c.data);
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_CURRENT_USER, layers, c.name,
                                         winsys::make_registry_string(*units, c.type)),
              winsys::ERROR_SUCCESS);
  }
  fix_compatibility_options();
  for (const auto& c : cases) {
    winsys::registry_value value;
    const auto status = winsys::registry_get_value(winsys::HKEY_CURRENT_USER, layers, c.name, value);
    if (!c.after) {
      EXPECT_EQ(status, winsys::ERROR_FILE_NOT_FOUND) << c.name;
      continue;
    }
    ASSERT_EQ(status, winsys::ERROR_SUCCESS) << c.name;
    // Rewriting the text must keep the value's type.
    EXPECT_EQ(value.type, c.type) << c.name;
    EXPECT_EQ(winsys::utf16_to_utf8(*winsys::registry_string(value)), *c.after) << c.name;
  }
}

}  // namespace
}  // namespace vexo::installer::test
