// Well-known paths under the machine root, placeholder expansion, the paths dump, the version
// file, the brand lookup against a local HTTP server, the preferences and the environment
// defaults.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <map>
#include <string>

#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "vexo/configuration/application.h"
#include "vexo/configuration/environment.h"
#include "vexo/configuration/paths.h"
#include "vexo/settings/settings.h"

namespace vexo::configuration {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::LoggerMgr;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// A settings backend in memory.
class memory_storage : public settings::storage {
 public:
  std::string description() const override { return "memory"; }
  std::string read() override { return R"({"settings_transferred": true})"; }
  // Drops the text, so what a test sets lasts no longer than its store, and read() offers the same
  // starting content each time.
  void write(const std::string&) override {}
};

// The process-wide store for a test's scope.
class scoped_store {
 public:
  scoped_store() { settings::create(&backend_); }
  // The store is taken down in the destructor's body, while backend_, which it was given by
  // pointer, is still alive; members are destroyed after the body. The store is process-wide, so
  // two of these must not overlap.
  ~scoped_store() { settings::destroy(); }
  settings& operator*() { return *settings::current(); }
  settings* operator->() { return settings::current(); }

 private:
  memory_storage backend_;
};

TEST(Paths, LieUnderTheKnownFolders) {
  // Nothing passes this folder to the path functions, yet the results are expected below it, so it
  // has to be constructed before the first of them is called.
  TempFolder root;
  const fs::path program_files = fs::path(root.Path()) / "C/Program Files/NIMBRA";
  EXPECT_EQ(paths::install_root(), program_files);
  EXPECT_EQ(paths::frontend_root(), program_files);
  EXPECT_EQ(paths::updater_root(), program_files);
  EXPECT_EQ(paths::data_directory(), program_files / "data");
  EXPECT_EQ(paths::application_executable(), program_files / "nimbra.exe");
  EXPECT_EQ(paths::lighting_effect_presets_file(), program_files / "data/lighting/effect_presets.json");
  EXPECT_EQ(paths::version_file(), fs::path(root.Path()) / "C/ProgramData/NIMBRA/version.json");
  EXPECT_EQ(paths::analytics_directory(), fs::path(root.Path()) / "C/ProgramData/Vazuzudo/NIMBRA/analytics");
  // Checked from the file name upwards as far as "Local"; the folders above that are left open.
  const fs::path settings_file = paths::settings_file();
  EXPECT_EQ(settings_file.filename(), "settings.db");
  EXPECT_EQ(settings_file.parent_path().filename(), "NIMBRA");
  EXPECT_EQ(settings_file.parent_path().parent_path().filename(), "Local");
  // Just the name is compared, because the folder is that of the running test program.
  EXPECT_EQ(paths::crash_handler_path().filename(), "vexo_crashpad_handler.exe");
  EXPECT_TRUE(paths::launch_agents_directory().empty());
  EXPECT_EQ(paths::service_name(), "NIMBRAUpdaterService");
}

TEST(Paths, AMissingKnownFolderGivesEmptyPathsNeverRelativeOnes) {
  TempFolder root;
  fs::create_directories(root / "C");
  WriteBytes(root / "C/ProgramData", "");  // a file where the folder would be
  // These three share one known folder, so blocking it has to empty them all. The install root
  // comes from another one and must stay usable, which the last check shows.
  EXPECT_TRUE(paths::updater_storage_directory().empty());
  EXPECT_TRUE(paths::version_file().empty());
  EXPECT_TRUE(paths::installation_file().empty());
  EXPECT_FALSE(paths::install_root().empty());
}

TEST(Paths, PlaceholdersExpandEveryExactOccurrence) {
  // The "{loop}" value contains its own key, which would trap an expansion that searched its own
  // output again.
  const std::map<std::string, std::string> table = {
      {"{backend_root}", "C:\\B"}, {"{frontend_root}", "C:\\F"}, {"{loop}", "x{loop}y"}};
  struct expand_case {
    const char* text;
    const char* expanded;
  };
  // Besides plain replacement, the cases cover repeated and adjacent keys, a key in the wrong
  // case, a token missing from the table and empty text; the last three have to come back
  // unchanged.
  const expand_case cases[] = {
      {"{backend_root}\\data;{backend_root}", "C:\\B\\data;C:\\B"},
      {"{BACKEND_ROOT}", "{BACKEND_ROOT}"},
      {"{frontend_root}{backend_root}", "C:\\FC:\\B"},
      {"{loop}{loop}", "x{loop}yx{loop}y"},
      {"{other} text", "{other} text"},
      {"", ""},
  };
  for (const expand_case& c : cases) EXPECT_EQ(paths::expand_placeholders(c.text, table), c.expanded) << c.text;
  EXPECT_EQ(paths::expand_placeholders("{updater_root}", {}), "{updater_root}");
  // Guards the early return for an empty search text, without which this call would hang.
  EXPECT_EQ(paths::replace_all("aaa", "", "b"), "aaa");

  TempFolder root;
  EXPECT_EQ(paths::expand_placeholders("{updater_root}\\x"), paths::updater_root().string() + "\\x");
  EXPECT_EQ(paths::placeholders().size(), 3u);
  EXPECT_EQ(paths::to_wpath(""), fs::path());
  // The two bytes of the UTF-8 letter have to survive the trip through a path unchanged.
  EXPECT_EQ(paths::to_wpath("C:\\Caf\xc3\xa9").string(), "C:\\Caf\xc3\xa9");
}

TEST(Paths, DumpLogsThreeLinesAtInfo) {
  TempFolder root;
  // Just this folder is created, so the first logged line has to say it exists and the third that
  // its file is not found.
  fs::create_directories(paths::updater_storage_directory());
  ostrel::util::test::GlobalSink log("vexo_configuration");
  paths::dump();
  const auto written = log.Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].message, "updater_storage_directory: " + paths::updater_storage_directory().string() +
                                    " (exists)\n");
  EXPECT_EQ(written[2].message, "supported_devices_file   : " + paths::supported_devices_file().string() +
                                    " (NOT FOUND)\n");

  // Raises the threshold above Info. The second dump must then add nothing, so the count stays at
  // the three lines of the first.
  ostrel::util::GlobalLoggerMgr::Instance().Reset(LoggerMgr::Warning, LoggerMgr::All, 0, false, "GlobalLoggerMgr", -1,
                                                  0xFFFFFFFFu);
  paths::dump();
  EXPECT_EQ(log.Written().size(), 3u);
}

TEST(Version, RoundTripsAndFailsQuietly) {
  TempFolder root;
  ostrel::util::test::GlobalSink log("vexo_configuration");
  // A fresh machine has no version file yet: that is no fault to report, here or by the reader.
  const auto reads = ostrel::util::test::MakeRecorder();
  ostrel::util::GlobalLoggerMgr::Instance().AddLogger("util", reads);
  EXPECT_EQ(application::version_number(), "");
  EXPECT_TRUE(log.Written().empty());
  EXPECT_TRUE(reads->Records().empty());
  EXPECT_TRUE(application::save_version_number("1.2.3"));
  // Comparing the exact bytes pins the layout: two spaces of indentation and no newline at the
  // end.
  EXPECT_EQ(ReadBytes(paths::version_file().string()), "{\n  \"version\": \"1.2.3\"\n}");
  EXPECT_EQ(application::version_number(), "1.2.3");

  struct read_case {
    const char* text;
    const char* version;
  };
  // Just the first text holds a usable version. A number, an array, empty text and a cut-off
  // object each fail in their own way and log one error each, which makes the 4 counted below.
  const read_case cases[] = {{R"({"version": "2.0", "other": 1})", "2.0"}, {R"({"version": 2})", ""},
                             {"[]", ""},
                             {"", ""},
                             {"{", ""}};
  const std::string file = root / "other.json";
  for (const read_case& c : cases) {
    WriteBytes(file, c.text);
    EXPECT_EQ(application::version_number(file), c.version) << c.text;
  }
  int errors = 0;
  for (const auto& record : log.Written()) errors += record.level == LoggerMgr::Error;
  EXPECT_EQ(errors, 4);
  // The release comes from the default version file saved above, not from other.json, which the
  // loop overwrote. This test creates no settings store, so the DSNs are the built-in ones.
  EXPECT_EQ(paths::updater_sentry_options().release, "1.2.3");
  EXPECT_EQ(paths::updater_sentry_options().dsn.size(), 58u);
  EXPECT_EQ(paths::updater_sentry_options().settings_file, paths::settings_file());
  EXPECT_NE(paths::sentry_options().dsn, paths::updater_sentry_options().dsn);
}

TEST(Version, IsSavedUnderAnyFileName) {
  TempFolder root;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // Relative names resolve against the current folder, so the test moves into its temporary one to
  // keep the files it writes there.
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
  // One name without a parent folder, one whose folders have to be created first, and one absolute
  // path.
  const std::string names[] = {"version.json", "sub/folder/version.json", root / "absolute/version.json"};
  for (const std::string& name : names) {
    EXPECT_TRUE(application::save_version_number("4.5.6", name)) << name;
    EXPECT_EQ(application::version_number(name), "4.5.6") << name;
  }
  EXPECT_EQ(ReadBytes(root / "version.json"), "{\n  \"version\": \"4.5.6\"\n}");
  // The current folder belongs to the whole process; staying in the temporary one would affect the
  // tests that run afterwards.
  ASSERT_EQ(::chdir(previous), 0);
}

// The brand endpoint stand-in, killed when the test ends.
class brand_server {
 public:
  // Starts the script in a child process whose standard output is the pipe, and learns the port
  // from what it prints. The parent closes its own copy of the write end before reading; otherwise
  // a child that died early would leave the read waiting instead of giving it end of file.
  brand_server() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // NIMBRA_SOURCE_DIR must be set in the environment and name the root of the source tree.
      const std::string script = std::string(std::getenv("NIMBRA_SOURCE_DIR")) + "/vexo/configuration/test/data/brand_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Zero-filled, and the read leaves out the last byte, so the text is terminated when atoi gets
    // it.
    char line[32] = {};
    EXPECT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    port_ = std::atoi(line);
  }
  ~brand_server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/brand/" + name;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Brand, OnlyAKnownBrandIsTaken) {
  brand_server server;
  scoped_store store;
  // Shortens the default of 5 s so that the slow answer costs the test about one second.
  store->set_int("brand_timeout_ms", 1000);
  struct brand_case {
    std::string url;
    const char* brand;
  };
  // Corvanta is also the default, so the "ok" case is the one that proves an answer was taken; the
  // others show that nothing unexpected gets through. The last two never reach the server: one
  // points at another port, the other has a scheme that fetch does not allow.
  const brand_case cases[] = {
      {server.url("ok"), "Corvella"},       {server.url("padded"), "Corvanta"},
      {server.url("spaces"), "Corvanta"},   {server.url("empty"), "Corvanta"},
      {server.url("two_lines"), "Corvanta"}, {server.url("folder"), "Corvanta"},
      {server.url("unknown"), "Corvanta"},  {server.url("missing"), "Corvanta"},
      {server.url("huge"), "Corvanta"},     {server.url("slow"), "Corvanta"},
      {"http://127.0.0.1:1/brand", "Corvanta"}, {"file:///etc/hostname", "Corvanta"},
  };
  for (const brand_case& c : cases) {
    store->set_string("brand_url", c.url);
    EXPECT_EQ(application::brand(), c.brand) << c.url;
  }
  EXPECT_EQ(application::brands(), (std::vector<std::string>{"Corvanta", "Corvella"}));

  store->set_string("brand_url", server.url("ok"));
  EXPECT_EQ(application::stored_brand(), "Corvella");
  store->set_string("brand_url", server.url("missing"));
  // A new lookup would now end in Corvanta, so getting Corvella shows that the stored value was
  // used.
  EXPECT_EQ(application::stored_brand(), "Corvella") << "looked up once, then stored";
}

TEST(Preferences, DefaultsRepairsAndStamps) {
  TempFolder root;
  scoped_store store;
  EXPECT_TRUE(application::autostart());
  EXPECT_FALSE(application::onboarding_shown());
  application::set_autostart(false);
  EXPECT_FALSE(application::autostart());
  EXPECT_TRUE(application::seen_coach_marks().empty());
  application::set_seen_coach_marks({"a", "b"});
  EXPECT_EQ(application::seen_coach_marks(), (std::list<std::string>{"a", "b"}));

  ostrel::util::test::EnvironmentGuard lang("LANG"), all("LC_ALL"), messages("LC_MESSAGES");
  // Both variables take precedence over LANG in locale_language(), so they have to be gone for the
  // cases below to control the result.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  struct language_case {
    const char* locale;
    const char* stored;  // nullptr: none
    const char* language;
  };
  // "en-us" has the right form and stays, while "english" yields to the locale. "ast_ES" is too
  // long for a two-letter form, and in the last case neither the locale nor the stored value is
  // usable, which leaves en-US.
  const language_case cases[] = {
      {"de_AT.UTF-8", nullptr, "de-AT"}, {"de_AT.UTF-8", "en-us", "en-us"}, {"de_AT.UTF-8", "english", "de-AT"},
      {"ast_ES.UTF-8", nullptr, "en-US"}, {"C", "x", "en-US"},
  };
  for (const language_case& c : cases) {
    setenv("LANG", c.locale, 1);
    // A value left by the previous case would otherwise win over the locale.
    store->remove("language");
    if (c.stored != nullptr) application::set_language(c.stored);
    EXPECT_EQ(application::language(), c.language) << c.locale;
    if (c.stored != nullptr) {
      // Reads the store directly, with empty text as the default, so that a fallback computed on
      // the fly cannot pass for a stored one.
      EXPECT_EQ(store->get_string("language", ""), c.language) << "a repair is stored";
    }
  }

  // The stamp is taken from this folder, so it has to exist before the first call. Once it is
  // removed, the same stamp can come from nowhere but the store.
  fs::create_directories(paths::local_app_data_directory());
  const std::string stamp = application::created();
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" has 24 characters.
  EXPECT_EQ(stamp.size(), 24u) << stamp;
  fs::remove_all(paths::local_app_data_directory());
  EXPECT_EQ(application::created(), stamp);

  std::string creation = "untouched", access, write;
  EXPECT_FALSE(application::file_times(root / "missing", creation, access, write));
  EXPECT_EQ(creation, "untouched");
  EXPECT_TRUE(application::file_times(root.Path(), creation, access, write));

  EXPECT_FALSE(application::status_flag_1());
  // The setter can clear the flag but not raise it, so the flag still reads false.
  application::set_status_flag_1(true);
  EXPECT_FALSE(application::status_flag_1());
  application::set_values(nlohmann::json{{"notifications_enabled", false}});
  EXPECT_FALSE(application::notifications_enabled());
  EXPECT_EQ(application::value("notifications_enabled"), false);
}

TEST(Preferences, WithoutAStoreOnlyTheSecondFlagAnswers) {
  // The second flag's accessors test for a missing store, so this getter answers false and the
  // setter after it simply returns. autostart() asks for an existing store and throws.
  EXPECT_FALSE(application::status_flag_2());
  application::set_status_flag_2(false);
  EXPECT_THROW(application::autostart(), std::logic_error);
}

TEST(Environment, DefaultsGiveWayToStoredValues) {
  scoped_store store;
  EXPECT_EQ(environment::pellis_app_id(), "VexoKELDA");
  EXPECT_EQ(environment::marn_channel(), "kelda");
  // A GUID in text has 32 digits and 4 hyphens, 36 characters in all; product_guid_text() adds two
  // braces, which makes 38.
  EXPECT_EQ(environment::marn_client().size(), 36u);
  EXPECT_EQ(environment::product_guid_text().size(), 38u);
  EXPECT_FALSE(environment::pellis_host().empty());
  const std::string marn_host = environment::marn_host();
  environment::set_fendra_host("https://hub.example");
  EXPECT_EQ(environment::fendra_host(), "https://hub.example");
  // Storing one host must not disturb another that has its own key.
  EXPECT_EQ(environment::marn_host(), marn_host);
  // Empty text is a stored value like any other here: it replaces the default and does not bring
  // it back.
  store->set_string("marnHost", "");
  EXPECT_EQ(environment::marn_host(), "");
}

}  // namespace
}  // namespace vexo::configuration
