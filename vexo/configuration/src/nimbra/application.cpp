/*
 * Answers questions about the installed product from an HTTP endpoint, files on disk and the
 * settings store. A brand lookup runs through fetch and trimmed, then has to match an entry of
 * brands(). Functions built on settings::existing() need the store to have been created first,
 * while those built on settings::current() test for null and carry on without one. The block at
 * the end, in the paths namespace, joins the version, the paths and a DSN into crash-report
 * options.
 */
#include "vexo/configuration/application.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/paths.h"
#include "vexo/settings/file_storage.h"
#include "vexo/settings/settings.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/string_format.h"

namespace vexo::configuration::application {

namespace {

namespace fs = boost::filesystem;

const std::string default_brand = "Corvanta";
const std::string default_brand_url = "http://utility.vazuzudo.com/brand";
const std::string default_updater_sentry_dsn = "https://3f9c1e0a7b2d4c5e8a6f1b0d9e2c7a41@crash.vzd/4507113";
const std::string default_sentry_dsn = "https://b81d2c47e9a04f3b6c5d8e1f0a2b3c94@crash.vzd/4507121";
// The endpoint answers with a short name; anything longer is not a brand.
constexpr std::size_t max_brand_answer = 256;
constexpr std::int64_t default_brand_timeout_ms = 5000;

// A setting's string when a store exists, else the built-in value.
std::string configured(const char* key, const std::string& default_value) {
  settings* store = settings::current();
  return store != nullptr ? store->get_string(key, default_value) : default_value;
}

// libcurl hands over the body in chunks and expects the number of bytes taken in return; a
// different count makes the transfer fail. The limit is checked before appending, so body never
// grows past 256 bytes: with 200 held, a chunk of 56 is taken and one of 57 is refused.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  std::string& body = *static_cast<std::string*>(target);
  if (body.size() + size * count > max_brand_answer) return 0;  // ends the transfer
  body.append(data, size * count);
  return size * count;
}

// The body of a 200 answer; false for anything else.
bool fetch(const std::string& url, std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The address can come from the settings store, so the schemes are limited here: a file: URL
  // makes the transfer fail instead of reading a local file.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  settings* store = settings::current();
  const long timeout_ms = static_cast<long>(
      store != nullptr ? store->get_int("brand_timeout_ms", default_brand_timeout_ms) : default_brand_timeout_ms);
  // This limit covers the whole transfer, connecting included, so together with the next one it
  // still bounds the call to a single timeout_ms, not to two.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Turns down an answer whose announced length is over the limit before its body is read; collect
  // covers an answer that announces no length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_brand_answer));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  // The order matters, since the status is worth asking for only after a completed transfer.
  // libcurl counts a 404 as completed, and it does not follow redirects unless told to, so the
  // comparison with 200 is what rejects both. The result is kept in a variable so that the handle
  // is released on success and failure alike.
  const bool done = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(curl);
  return done;
}

std::string trimmed(const std::string& text) {
  // The cast is needed because isspace is undefined for negative values, which a plain char
  // holding a non-ASCII byte can have.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Blanks inside the text stay: " a b\n" becomes "a b". For text made of blanks alone, begin runs
  // up to end, the second loop does nothing and the result is empty.
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Formats in UTC, whatever the machine's time zone. The tm fields count years from 1900 and months
// from 0, hence the additions. Nanoseconds are cut, not rounded, to milliseconds: 1 s and
// 999999999 ns after the epoch gives "1970-01-01T00:00:01.999Z".
std::string stamp(const timespec& time) {
  std::tm utc{};
  const std::time_t seconds = time.tv_sec;
  ::gmtime_r(&seconds, &utc);
  return util::string_format("%04i-%02i-%02iT%02i:%02i:%02i.%03iZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(time.tv_nsec / 1000000));
}

// The size test comes first so that both reads stay inside the text; with at = 3 it asks for at
// least 5 characters.
bool is_two_letters(const std::string& text, std::size_t at) {
  return text.size() >= at + 2 && std::isalpha(static_cast<unsigned char>(text[at])) &&
         std::isalpha(static_cast<unsigned char>(text[at + 1]));
}

// Checks the form, not the case or whether the language exists: "en-us" passes, "english" fails on
// its length.
bool is_language_tag(const std::string& text) {
  return text.size() == 5 && is_two_letters(text, 0) && text[2] == '-' && is_two_letters(text, 3);
}

// The user's locale ("en_US.UTF-8") as "en-US"; en-US when it has no two-letter form.
std::string locale_language() {
  std::string locale;
  // The names stand in the order of precedence that POSIX gives them for messages, and the first
  // one with a value wins. A variable set to empty text counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  // Cuts the encoding and the modifier: "de_AT.UTF-8" becomes "de_AT". Without either mark the
  // search gives npos and the whole text is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // The length is tested before position 2 is read. "de_AT" turns into "de-AT", while "ast_ES"
  // (six characters) and "C" give empty text, which fails the tag check and ends as "en-US".
  const std::string tag = locale.size() == 5 && locale[2] == '_' ? locale.substr(0, 2) + "-" + locale.substr(3) : "";
  return is_language_tag(tag) ? tag : "en-US";
}

// The result can still be empty, namely when version_file() has no known folder to build on.
fs::path version_path(const std::string& path) { return path.empty() ? paths::version_file() : fs::path(path); }

}  // namespace

// The comparison is exact once the outer blanks are gone. A failed fetch and an unknown name both
// end in default_brand, itself one of brands(), so callers can rely on getting a listed name.
std::string brand() {
  std::string body;
  if (!fetch(configured("brand_url", default_brand_url), body)) return default_brand;
  const std::string name = trimmed(body);
  for (const std::string& known : brands()) {
    if (name == known) return name;
  }
  return default_brand;
}

std::vector<std::string> brands() { return {"Corvanta", "Corvella"}; }

std::string version_number(const std::string& path) {
  const fs::path file = version_path(path);
  // Nothing installed has written one yet (a fresh machine's first start): no version, no fault.
  boost::system::error_code missing;
  // This overload does not throw and does not follow links. A dangling link, or a path that cannot
  // be examined for another reason, therefore goes on to the read below, and just a plain absence
  // returns early.
  if (fs::symlink_status(file, missing).type() == fs::file_not_found) return {};
  // Malformed JSON, a missing "version" and a value that is not a string all throw inside this
  // block. {"version": 2}, for example, parses, but get<std::string> refuses the number, so the
  // caller gets empty text and the log an error.
  try {
    const nlohmann::json document = nlohmann::json::parse(util::platform::bin_read(file));
    return document.at("version").get<std::string>();
  } catch (const std::exception& error) {
    VEXO_CONFIGURATION_LOG_ERROR("Failed to retrieve version information from '%s' : %s!\n", file.string().c_str(),
                                 error.what());
    return {};
  }
}

bool save_version_number(const std::string& version, const std::string& path) {
  const fs::path file = version_path(path);
  // A braced pair whose first item is a string makes the JSON library build an object, not an
  // array.
  const std::string text = nlohmann::json{{"version", version}}.dump(2);
  try {
    // version_file() is empty when its known folder cannot be had. Throwing sends that case down
    // the same path as a failed write: one log entry, then false.
    if (file.empty()) throw std::runtime_error("no version file");
    // A bare file name lies in the current folder, which exists. The product's folder is
    // readable by all, whatever the umask.
    if (file.has_parent_path()) util::platform::make_directories(file.parent_path());
    file_storage(file).write(text);
    return true;
  } catch (const std::exception& error) {
    VEXO_CONFIGURATION_LOG_ERROR("Failed to store version information to '%s'!\n", file.string().c_str());
    return false;
  }
}

bool file_times(const std::string& path, std::string& creation, std::string& last_access, std::string& last_write) {
  struct statx info {};
  // Flag 0 follows a symbolic link, so the times are those of its target. The outputs are assigned
  // after this check, which keeps them untouched on failure.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_ATIME | STATX_MTIME | STATX_CTIME, &info) != 0) {
    return false;
  }
  const auto as_timespec = [](const struct statx_timestamp& time) {
    return timespec{static_cast<std::time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
  };
  // Not every file system records a birth time. The kernel reports in stx_mask which fields it
  // filled, so the bit has to be tested before stx_btime is used; otherwise the status change
  // time, asked for in the same call, stands in.
  creation = stamp(as_timespec((info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime));
  last_access = stamp(as_timespec(info.stx_atime));
  last_write = stamp(as_timespec(info.stx_mtime));
  return true;
}

// Both DSN getters go through configured, so they answer before a settings store exists, and the
// option builders at the end of the file do too.
std::string updater_sentry_dsn() { return configured("updater_sentry_dsn", default_updater_sentry_dsn); }
std::string sentry_dsn() { return configured("sentry_dsn", default_sentry_dsn); }

// In these accessors the getter's second argument is the value for a key that has not been stored:
// autostart and the notification switches start on, the "shown" marks and the advanced controls
// start off.
bool autostart() { return settings::existing().get_bool("autostart", true); }
void set_autostart(bool value) { settings::existing().set_bool("autostart", value); }
bool tovi_voice_advanced_controls_enabled() {
  return settings::existing().get_bool("tovi_voice_advanced_controls_enabled", false);
}
void set_tovi_voice_advanced_controls_enabled(bool value) {
  settings::existing().set_bool("tovi_voice_advanced_controls_enabled", value);
}
bool lock_notifications_enabled() { return settings::existing().get_bool("lock_notifications_enabled", true); }
void set_lock_notifications_enabled(bool value) { settings::existing().set_bool("lock_notifications_enabled", value); }
bool low_battery_notifications_enabled() {
  return settings::existing().get_bool("low_battery_notifications_enabled", true);
}
void set_low_battery_notifications_enabled(bool value) {
  settings::existing().set_bool("low_battery_notifications_enabled", value);
}
bool migration_shown() { return settings::existing().get_bool("migration_shown", false); }
void set_migration_shown(bool value) { settings::existing().set_bool("migration_shown", value); }
bool notifications_enabled() { return settings::existing().get_bool("notifications_enabled", true); }
void set_notifications_enabled(bool value) { settings::existing().set_bool("notifications_enabled", value); }
bool onboarding_shown() { return settings::existing().get_bool("onboarding_shown", false); }
void set_onboarding_shown(bool value) { settings::existing().set_bool("onboarding_shown", value); }
std::list<std::string> seen_coach_marks() { return settings::existing().get_list("seen_coach_marks", {}); }
void set_seen_coach_marks(const std::list<std::string>& value) {
  settings::existing().set_list("seen_coach_marks", value);
}

std::string language() {
  const std::string fallback = locale_language();
  const std::string stored = settings::existing().get_string("language", fallback);
  // A stored value of the wrong form is replaced, so "english" gives way to the locale's tag and
  // later calls find a valid one. "en-us" is returned as it stands.
  if (is_language_tag(stored)) return stored;
  settings::existing().set_string("language", fallback);
  return fallback;
}
void set_language(const std::string& value) { settings::existing().set_string("language", value); }

// Without a stored brand this can block on the network for as long as brand() does. Whatever
// brand() returns is kept, default_brand after a failed lookup included, and ends further lookups
// while the key stays non-empty.
std::string stored_brand() {
  const std::string stored = settings::existing().get_string("brand", "");
  if (!stored.empty()) return stored;
  const std::string looked_up = brand();
  settings::existing().set_string("brand", looked_up);
  return looked_up;
}
void set_stored_brand(const std::string& value) { settings::existing().set_string("brand", value); }

std::string created() {
  const std::string stored = settings::existing().get_string("created", "");
  if (!stored.empty()) return stored;
  std::string creation, last_access, last_write;
  // If the folder cannot be examined, creation stays empty and is stored so. Empty text counts as
  // no stamp above, so a later call tries again.
  file_times(paths::local_app_data_directory().string(), creation, last_access, last_write);
  settings::existing().set_string("created", creation);
  return creation;
}

nlohmann::json value(const std::string& key) { return settings::existing().get_json(key); }
void set_values(const nlohmann::json& values) { settings::existing().set_all(values); }
bool status_flag_1() { return settings::existing().get_status_flag_1(); }
void set_status_flag_1(bool value) {
  // The flag can be cleared here but not raised: true is ignored.
  if (!value) settings::existing().clear_status_flag_1();
}
bool status_flag_2() {
  settings* store = settings::current();
  return store != nullptr && store->get_status_flag_2();
}
void set_status_flag_2(bool value) {
  settings* store = settings::current();
  // As with the first flag, true has no effect; a missing store is accepted as well, to match the
  // getter.
  if (!value && store != nullptr) store->clear_status_flag_2();
}
std::string release_notes_key() { return "release_notes"; }
std::string audio_prompts_key_prefix() { return "audio_prompts_"; }

}  // namespace vexo::configuration::application

namespace vexo::configuration::paths {

namespace {

// The two option sets differ in the DSN alone. The version file is read anew on each call, and
// release is empty when there is no version to read.
crash_reporting::sentry_options options_with(const std::string& dsn) {
  crash_reporting::sentry_options options;
  options.handler_name = crash_handler_executable_name();
  options.release = application::version_number();
  options.data_dir = local_app_data_directory();
  options.handler_path = crash_handler_path();
  options.installation_file = installation_file();
  options.current_file = current_file();
  options.next_file = next_file();
  options.settings_file = settings_file();
  options.dsn = dsn;
  return options;
}

}  // namespace

crash_reporting::sentry_options updater_sentry_options() { return options_with(application::updater_sentry_dsn()); }
crash_reporting::sentry_options sentry_options() { return options_with(application::sentry_dsn()); }

}  // namespace vexo::configuration::paths
