// The file step against a fixture depot under a fresh machine root: copies, the record of files
// and created folders (hashes checked with sha256sum), replacement of changed files, refused
// sources and destinations, and library registration through the stand-in regsvr32.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RunCommand.h"
#include "installer_fixture.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/tags.h"
#include "winsys/library_registration.h"

namespace vexo::installer::test {
namespace {

using protocol::installer::Installer_File;

// Builds an entry with nothing but the two paths. File group, library registration and folder
// tracking keep their defaults until a test sets them on the result.
Installer_File entry(const std::string& source, const std::string& destination) {
  Installer_File file;
  file.set_source(source);
  file.set_destination(destination);
  return file;
}

// Takes the digest from an outside tool, so the recorded hash is not checked against the code that
// made it. The output starts with 64 hexadecimal digits, followed by the file name, which is cut
// off. The path is put in single quotes, so it must not contain one.
std::string sha256sum(const fs::path& path) {
  const auto result = ostrel::util::test::RunCommand("sha256sum '" + path.string() + "'");
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, 64);
}

// Identifies the file behind a name: the number stays the same while a file is left alone and
// differs once another file has been moved over it. stat follows links, so for a link this is the
// number of its target.
ino_t inode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

class installer_file_step : public installer_test {
 protected:
  installer_file_step() {
    write_file(depot_ / "bin" / "a.dll", "library a");
    write_file(depot_ / "bin" / "sub" / "b.dll", "library b");
    write_file(depot_ / "x.dll", "library x");
    write_file(depot_ / "copy_of_x.dll", "library x");
    // Only the parent is made, so the install root itself is created by the first install and
    // shows up in the record of folders.
    fs::create_directories(backend_.parent_path());
  }

  // Runs one entry and checks the success flag, which starts as true and is cleared by
  // _install_file on failure. An entry that is merely passed over leaves it true. The same object
  // serves all calls of a test, so its records add up.
  std::vector<fs::path> install(const Installer_File& file, bool expect_ok = true, std::vector<std::string> groups = {}) {
    bool ok = true;
    auto installed = object_._install_file(file, depot_, tags_, groups, ok);
    EXPECT_EQ(ok, expect_ok) << file.source() << " -> " << file.destination();
    return installed;
  }

  std::vector<std::string> recorded_files() const {
    std::vector<std::string> paths;
    for (const auto& file : object_.installation.files()) paths.push_back(file.path());
    return paths;
  }
  std::vector<std::string> recorded_folders() const {
    std::vector<std::string> paths;
    for (const auto& folder : object_.installation.folders()) paths.push_back(folder.path());
    return paths;
  }

  // Members are initialised in this order, after the base class that provides root() and before
  // the constructor body that writes into the depot.
  const fs::path depot_ = root() / "depots" / "hub";
  const fs::path backend_ = configuration::paths::install_root();
  // Built from empty inputs, the map knows {backend_root} but not {plugin_path}. Tests that need
  // another tag add it themselves.
  tag_map tags_ = build_tag_map({}, {});
  branded_installer object_;
};

// The source folder keeps its own name under the destination: "bin" sent to the install root lands
// in its subfolder bin.
TEST_F(installer_file_step, a_folder_is_copied_with_its_subfolders_and_recorded) {
  const auto installed = install(entry("bin", "{backend_root}"));
  EXPECT_EQ(installed, (std::vector<fs::path>{backend_ / "bin" / "a.dll", backend_ / "bin" / "sub" / "b.dll"}));
  EXPECT_EQ(read_file(backend_ / "bin" / "sub" / "b.dll"), "library b");
  // Folders are recorded from the outermost inwards, the install root included, because none of
  // the three existed before.
  EXPECT_EQ(recorded_folders(), (std::vector<std::string>{backend_.string(), (backend_ / "bin").string(),
                                                          (backend_ / "bin" / "sub").string()}));
  ASSERT_EQ(object_.installation.files_size(), 2);
  for (const auto& file : object_.installation.files()) {
    EXPECT_EQ(file.sha256(), sha256sum(file.path())) << file.path();
    EXPECT_FALSE(file.register_library());
  }

  // Reinstalled: same entries, no new folders; a second entry with equal content gets its own.
  install(entry("bin", "{backend_root}"));
  install(entry("x.dll", "{backend_root}\\y.dll"));
  install(entry("copy_of_x.dll", "{backend_root}\\z.dll"));
  EXPECT_EQ(read_file(backend_ / "y.dll"), "library x");
  // Entries are keyed by path and not by content: the reinstalled folder still has its two, and
  // y.dll and z.dll have one each although their bytes are equal.
  EXPECT_EQ(recorded_files(), (std::vector<std::string>{(backend_ / "bin" / "a.dll").string(),
                                                        (backend_ / "bin" / "sub" / "b.dll").string(),
                                                        (backend_ / "y.dll").string(), (backend_ / "z.dll").string()}));
  EXPECT_EQ(object_.installation.folders_size(), 3);
}

// The product is run by every user and written by the installer alone, whatever the umask it
// runs under: one that opens all to everyone, or one that closes all to others.
TEST_F(installer_file_step, product_folders_are_readable_by_all_and_written_by_the_owner_whatever_the_umask) {
  // Left to the umask, a new folder would get 0777 under the first mask and 0700 under the second,
  // so 0755 in both rounds shows that the mode is set explicitly. The masks are octal but the name
  // is decimal, which makes the second folder "umask63".
  for (const mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(mask);
    const std::string name = "umask" + std::to_string(mask);
    {
      // The umask belongs to the whole process, so the inner block limits it to the install and
      // restores it before the checks.
      const ostrel::util::test::ScopedUmask umask(mask);
      install(entry("bin", "{backend_root}\\" + name));
    }
    // Keeps the permission bits together with setuid, setgid and sticky, so the comparisons also
    // demand that those three are clear.
    const auto mode = [](const fs::path& path) { return ostrel::util::test::ModeOf(path.string()) & 07777; };
    EXPECT_EQ(mode(backend_), 0755u);
    EXPECT_EQ(mode(backend_ / name), 0755u);
    EXPECT_EQ(mode(backend_ / name / "bin"), 0755u);
    EXPECT_EQ(mode(backend_ / name / "bin" / "sub"), 0755u);
    EXPECT_EQ(mode(backend_ / name / "bin" / "sub" / "b.dll"), 0644u);
  }
}

TEST_F(installer_file_step, folder_tracking_can_be_turned_off_and_existing_folders_are_not_recorded) {
  auto untracked = entry("bin", "{backend_root}\\plugins");
  untracked.set_disable_folder_tracking(true);
  install(untracked);
  EXPECT_TRUE(fs::exists(backend_ / "plugins" / "bin" / "a.dll"));
  EXPECT_TRUE(object_.installation.folders().empty());
  // This entry does track folders, but the previous install already made its destination, so there
  // is no new folder to record.
  install(entry("x.dll", "{backend_root}\\plugins\\bin\\sub"));
  EXPECT_TRUE(object_.installation.folders().empty());
}

TEST_F(installer_file_step, a_changed_target_is_replaced_whole_and_an_equal_one_is_kept) {
  install(entry("x.dll", "{backend_root}\\y.dll"));
  const fs::path target = backend_ / "y.dll";
  const ino_t first = inode(target);
  // Source and target are equal now, so the installer must leave the file in place; a needless
  // replacement would show as a new inode.
  install(entry("x.dll", "{backend_root}\\y.dll"));
  EXPECT_EQ(inode(target), first);

  write_file(target, "planted earlier");
  ::chmod(target.c_str(), 0444);
  // The target is read-only by now. Moving a new file over it needs write permission on the
  // folder, not on the old file, so the replacement still works and brings a new inode.
  install(entry("x.dll", "{backend_root}\\y.dll"));
  EXPECT_EQ(read_file(target), "library x");
  EXPECT_NE(inode(target), first);
  // The existing entry is updated with the new content's hash; index 0 is still this file.
  EXPECT_EQ(object_.installation.files(0).sha256(), sha256sum(target));
  // A replacement is prepared under a temporary name ending in .tmp, so any other extension here
  // means that such a copy was not cleaned up.
  for (const auto& file : fs::directory_iterator(backend_)) {
    EXPECT_EQ(file.path().extension(), ".dll") << "left behind: " << file.path();
  }
}

TEST_F(installer_file_step, a_new_file_appears_whole_under_its_name) {
  fs::create_directories(backend_);
  // Non-blocking, so that the read loop below ends with an error once the queue is empty, where a
  // blocking read would wait forever.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the install, and the folder must exist for that. Creation,
  // writing and moving in are reported separately, which is what tells a direct copy from a
  // rename.
  ASSERT_GE(::inotify_add_watch(watch, backend_.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0);
  install(entry("x.dll", "{backend_root}\\new.dll"));
  std::vector<std::uint32_t> events;  // those on "new.dll"
  alignas(inotify_event) char buffer[16384];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    // One read can return several events. Each is a fixed header followed by len bytes of padded
    // name, so the step to the next one is the sum of both.
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // Events under other names, such as the temporary copy's, are left out. A length of zero
      // means that the event carries no name.
      if (event->len > 0 && std::string(event->name) == "new.dll") events.push_back(event->mask);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // A single move and no creation or write under the final name: whoever opens new.dll finds
  // either no file or the complete one.
  EXPECT_EQ(events, (std::vector<std::uint32_t>{IN_MOVED_TO}));
  EXPECT_EQ(read_file(backend_ / "new.dll"), "library x");
}

// A name qualifies with a leading dot, a file name that is not empty, another dot, a hyphenated
// GUID in either case and .tmp at the very end. The run without hyphens is also 36 characters
// long, so length alone is not enough.
TEST_F(installer_file_step, copies_an_interrupted_replacement_left_are_removed_and_nothing_else) {
  install(entry("x.dll", "{backend_root}\\y.dll"));
  // (name, removed): only the replacement's own temporary names go, whatever the file they were for.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".y.dll.0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011.tmp", true},
      {".gone.txt.0F1E2D3C-4B5A-6978-8A9B-ACBDCEDF0011.tmp", true},
      {".y.dll.0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011.tmp.keep", false},
      {".y.dll.0f1e2d3c4b5a69788a9bacbdcedf0011aaaa.tmp", false},
      {"y.dll.0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011.tmp", false},
      {"..0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011.tmp", false},
      {".notes.tmp", false}};
  for (const auto& [name, removed] : cases) write_file(backend_ / name, "left");
  fs::create_directories(backend_ / "sub");
  // Has a name that would qualify, but lies one folder deeper. The cleanup covers only the folder
  // the file is installed into.
  write_file(backend_ / "sub" / cases[0].first, "another folder's");
  // y.dll is unchanged and needs no copy, yet the leftovers are still removed, including the one
  // made for gone.txt.
  install(entry("x.dll", "{backend_root}\\y.dll"));
  for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(backend_ / name), !removed) << name;
  EXPECT_TRUE(fs::exists(backend_ / "sub" / cases[0].first));
  EXPECT_EQ(read_file(backend_ / "y.dll"), "library x");
}

TEST_F(installer_file_step, entries_that_do_not_apply_are_passed_over) {
  auto grouped = entry("x.dll", "{backend_root}\\grouped.dll");
  grouped.set_file_group("integration_install");
  // No group was asked for, so the entry is skipped and still counts as a success. Below, its
  // group is second in the list, which shows that any position will do.
  install(grouped);
  EXPECT_FALSE(fs::exists(backend_ / "grouped.dll"));
  install(grouped, true, {"other", "integration_install"});
  EXPECT_TRUE(fs::exists(backend_ / "grouped.dll"));

  // An unknown tag and a source that is not in the depot are both passed over without an error.
  // The count stays at the one grouped file.
  install(entry("x.dll", "{plugin_path}\\x.dll"));
  install(entry("missing", "{backend_root}"));
  EXPECT_EQ(object_.installation.files_size(), 1);
  // Unlike the entries above, an entry with an empty path is malformed and counts as a failure.
  install(entry("", "{backend_root}"), false);
  install(entry("x.dll", ""), false);
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error, "A file has no source and/or install destination\n"));
}

TEST_F(installer_file_step, sources_and_destinations_that_escape_are_refused) {
  // The escaping sources point at a file that exists: two folders up from depots/hub is the
  // machine root. A refusal therefore cannot be mistaken for a missing source.
  write_file(root() / "secret", "outside the depot");
  fs::create_directories(backend_ / "inside");
  fs::create_directories(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", backend_ / "inside" / "link");
  // With a value for the tag, the entry that climbs out of it has to be refused as an escape;
  // without one it would be passed over as an unknown tag.
  tags_["{plugin_path}"] = (root() / "C" / "Games" / "g").string();
  // A destination has to begin with a tag and stay below that tag's folder, also after links are
  // followed. Absolute paths, a leading separator and text in front of the tag fail the first
  // condition; dot-dot steps and the link fail the second.
  struct escape_case {
    const char* source;
    const char* destination;
  } cases[] = {
      {"..\\..\\secret", "{backend_root}"},
      {"bin/../../../secret", "{backend_root}"},
      {"/etc/hostname", "{backend_root}"},
      {"C:\\secret", "{backend_root}"},
      {"x.dll", "C:\\Windows\\System32\\x.dll"},
      {"x.dll", "\\x.dll"},
      {"x.dll", "{backend_root}\\..\\..\\Windows\\x.dll"},
      {"x.dll", "{plugin_path}\\..\\..\\x.dll"},
      {"x.dll", "prefix{backend_root}\\x.dll"},
      {"x.dll", "{backend_root}\\inside\\link\\x.dll"},
      {"bin", "{backend_root}\\inside\\link"},
  };
  for (const auto& c : cases) install(entry(c.source, c.destination), false);
  EXPECT_TRUE(object_.installation.files().empty());
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  EXPECT_FALSE(fs::exists(root() / "C" / "Windows" / "x.dll"));
  EXPECT_FALSE(fs::exists(backend_ / "secret"));
}

// Covers links at the tag's folder, above it and below it, each pointing at a system folder that
// must stay empty. The refusal comes before anything is made or recorded, even where folders of
// the path do not exist yet.
TEST_F(installer_file_step, nothing_is_written_through_a_link_at_any_level_of_the_destination) {
  const fs::path system = root() / "C" / "Windows" / "System32";
  fs::create_directories(system);
  const fs::path common = root() / "D" / "Library" / "steamapps" / "common";
  struct link_case {
    const char* what;
    fs::path link;  // made to point at the system folder
    fs::path tag;   // the value of {game}
    Installer_File file;
    fs::path target;  // the first file's target
  } cases[] = {
      {"the tag's own folder", common / "game", common / "game", entry("x.dll", "{game}\\x.dll"), common / "game" / "x.dll"},
      {"the tag's own folder, a folder source", common / "game", common / "game", entry("bin", "{game}"),
       common / "game" / "bin" / "a.dll"},
      {"a folder above the tag's", common, common / "other", entry("x.dll", "{game}\\x.dll"), common / "other" / "x.dll"},
      {"a folder above the tag's that must be made", common, common / "new" / "deeper", entry("x.dll", "{game}\\x.dll"),
       common / "new" / "deeper" / "x.dll"},
      {"a folder below the tag's", common / "third" / "plugins", common / "third",
       entry("x.dll", "{game}\\plugins\\x.dll"), common / "third" / "plugins" / "x.dll"},
      {"the library itself", root() / "D" / "Linked", root() / "D" / "Linked" / "common" / "g",
       entry("x.dll", "{game}\\x.dll"), root() / "D" / "Linked" / "common" / "g" / "x.dll"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's link, which would otherwise lie in the path of the next one.
    // remove_all deletes a link without following it, so the system folder stays.
    fs::remove_all(root() / "D");
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(system, c.link);
    tags_["{game}"] = c.tag.string();
    install(c.file, false);
    EXPECT_TRUE(fs::is_empty(system)) << c.what;
    EXPECT_TRUE(object_.installation.files().empty()) << c.what;
    EXPECT_TRUE(object_.installation.folders().empty()) << c.what;
    // The message names the full path of the file, not the folder that is the link. For a folder
    // source that is its first file, bin/a.dll.
    EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Error,
                              "A file's destination passes through a link: " + c.target.string() + "\n"))
        << c.what;
  }

  // A link where the file goes is replaced, never written through.
  write_file(system / "kept.dll", "the system's");
  fs::create_directories(backend_);
  // The last part of a destination is treated differently from the folders before it: moving a
  // file over a link replaces the link and leaves what it points to alone.
  fs::create_symlink(system / "kept.dll", backend_ / "y.dll");
  install(entry("x.dll", "{backend_root}\\y.dll"));
  EXPECT_FALSE(fs::is_symlink(backend_ / "y.dll"));
  EXPECT_EQ(read_file(backend_ / "y.dll"), "library x");
  EXPECT_EQ(read_file(system / "kept.dll"), "the system's");
}

TEST_F(installer_file_step, each_file_of_a_folder_source_lands_at_its_own_path) {
  // These names look like files because of their extensions. With a folder as the source, the
  // destination must still be taken as a folder, or both files would be aimed at one path.
  for (const char* name : {"plugins.v2", "bin.dll", "Tool.app"}) {
    const auto installed = install(entry("bin", std::string("{backend_root}\\") + name));
    const std::vector<fs::path> expected = {backend_ / name / "bin" / "a.dll", backend_ / name / "bin" / "sub" / "b.dll"};
    EXPECT_EQ(installed, expected) << name;
    EXPECT_EQ(read_file(expected[0]), "library a") << name;
    EXPECT_EQ(read_file(expected[1]), "library b") << name;
  }
  // Three destinations with two files each give six entries.
  EXPECT_EQ(object_.installation.files_size(), 6);
}

TEST_F(installer_file_step, only_libraries_that_failed_are_reported) {
  // A folder that is not empty stands where the file should go, and a file cannot be moved over
  // it, so this copy is bound to fail.
  fs::create_directories(backend_ / "blocked.dll" / "content");
  protocol::installer::Installer section;
  const auto add = [&](const std::string& source, const std::string& destination, const std::string& group = {}) {
    Installer_File* file = section.add_files();
    *file = entry(source, destination);
    // Every entry asks for registration, so the differences in outcome come only from whether its
    // file was installed.
    file->set_register_library(true);
    file->set_file_group(group);
  };
  add("x.dll", "{backend_root}\\registered.dll");
  add("x.dll", "{backend_root}\\grouped.dll", "integration_install");  // group not asked for
  add("x.dll", "{plugin_path}\\x.dll");                                // tag not found
  add("absent.dll", "{backend_root}\\absent.dll");                      // nothing to install
  add("copy_of_x.dll", "{backend_root}\\blocked.dll");                  // the copy fails
  protocol::updates::Depot depot;
  depot.set_local_folder(depot_.string());
  object_._install_depot(depot, "", section, {}, {});
  EXPECT_EQ(winsys::registered_libraries(), (std::vector<std::string>{(backend_ / "registered.dll").string()}));
  std::vector<std::string> reported;
  // The failed copy may log errors of its own, so only registration messages are collected. They
  // name the source from the entry, not the installed path.
  for (const std::string& message : log_.messages(ostrel::util::LoggerMgr::Error)) {
    if (message.rfind("Failed to register library", 0) == 0) reported.push_back(message);
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"Failed to register library copy_of_x.dll\n"}));
}

TEST_F(installer_file_step, links_are_copied_as_links_and_failed_copies_are_failures) {
  // The link's text is relative. Copied unchanged, it points to the installed a.dll next to it and
  // not back into the depot.
  fs::create_symlink("a.dll", depot_ / "bin" / "alias.dll");
  install(entry("bin", "{backend_root}"));
  EXPECT_TRUE(fs::is_symlink(backend_ / "bin" / "alias.dll"));
  EXPECT_EQ(fs::read_symlink(backend_ / "bin" / "alias.dll"), fs::path("a.dll"));

  fs::create_directories(backend_ / "blocked.dll" / "content");
  install(entry("x.dll", "{backend_root}\\blocked.dll"), false);
  // The failed copy is logged exactly once, and the loop below makes sure that it did not enter
  // the record.
  EXPECT_EQ(log_.messages(ostrel::util::LoggerMgr::Error).size(), 1u);
  for (const auto& file : object_.installation.files()) EXPECT_NE(file.path(), (backend_ / "blocked.dll").string());

  // The byte ff never occurs in UTF-8, and c0 af is an overlong form of the slash, which UTF-8
  // forbids. Recording such a path throws instead of storing text that is not valid.
  EXPECT_THROW(object_._record_file(root() / std::string("bad\xff"), false), std::runtime_error);
  EXPECT_THROW(object_._record_folder(root() / std::string("bad\xc0\xaf")), std::runtime_error);
}

TEST_F(installer_file_step, libraries_are_registered_and_unregistered_by_their_installed_path) {
  auto library = entry("x.dll", "{backend_root}\\y.dll");
  library.set_register_library(true);
  const auto installed = install(library);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(object_.installation.files(0).register_library());
  EXPECT_TRUE(object_._register_library(installed[0]));
  EXPECT_EQ(winsys::registered_libraries(), (std::vector<std::string>{installed[0].string()}));
  // The second argument selects the direction: false puts /u in front of /s, and the library
  // leaves the registered list.
  EXPECT_TRUE(object_._run_regsrv(installed[0], false));
  EXPECT_TRUE(winsys::registered_libraries().empty());
  EXPECT_EQ(winsys::regsvr32_calls().back(), (std::vector<std::string>{"/u", "/s", installed[0].string()}));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info,
                            "Launching command: '\"regsvr32.exe\" /u /s \"" + installed[0].string() + "\"'\n"));

  // regsvr32 itself was started, hence status 0, but it returned 3 for the missing file. Success
  // therefore depends on the return code as well as on the status.
  EXPECT_FALSE(object_._register_library(backend_ / "missing.dll"));
  EXPECT_TRUE(log_.contains(ostrel::util::LoggerMgr::Info, "regsvr32 status is 0, return code 3\n"));
}

}  // namespace
}  // namespace vexo::installer::test
