#pragma once
// The installed application as a product: its brand (asked of the maker's brand endpoint), the
// installed version in "version.json", file times, the crash-report identities, and the
// application's preferences in the process-wide settings store. Free functions for any thread;
// the preference accessors need the settings store to exist (status_flag_2 excepted).

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexo::configuration::application {

// The brand the endpoint names when it is one of brands (), else "Corvanta". Blocks for at most
// the time-out (5 s); never throws for a transport failure. With a settings store, "brand_url"
// and "brand_timeout_ms" override the endpoint and the time-out.
std::string brand();
std::vector<std::string> brands();

// The "version" of the version file at the path (default: the product's version.json); empty
// when there is no such file, and after an Error log line when it cannot be read.
std::string version_number(const std::string& path = {});
// Writes the version file whole (temporary file, then rename); false after an Error log line.
bool save_version_number(const std::string& version, const std::string& path = {});

// The file's creation (here: status change), last access and last write times as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; false, outputs untouched, when the path cannot be examined.
bool file_times(const std::string& path, std::string& creation, std::string& last_access, std::string& last_write);

// The crash-report identities; settings "updater_sentry_dsn" and "sentry_dsn" override the
// built-in ones when a settings store exists.
std::string updater_sentry_dsn();
std::string sentry_dsn();

// Preferences.
bool autostart();
void set_autostart(bool value);
bool tovi_voice_advanced_controls_enabled();
void set_tovi_voice_advanced_controls_enabled(bool value);
bool lock_notifications_enabled();
void set_lock_notifications_enabled(bool value);
bool low_battery_notifications_enabled();
void set_low_battery_notifications_enabled(bool value);
bool migration_shown();
void set_migration_shown(bool value);
bool notifications_enabled();
void set_notifications_enabled(bool value);
bool onboarding_shown();
void set_onboarding_shown(bool value);
std::list<std::string> seen_coach_marks();
void set_seen_coach_marks(const std::list<std::string>& value);
// The stored "xx-YY" language, else the user's locale (en-US when it has no two-letter form),
// which is then stored.
std::string language();
void set_language(const std::string& value);
// The stored brand, else the looked-up one, which is then stored.
std::string stored_brand();
void set_stored_brand(const std::string& value);
// The stored creation stamp, else the local application data folder's, which is then stored.
std::string created();
nlohmann::json value(const std::string& key);
void set_values(const nlohmann::json& values);
bool status_flag_1();
void set_status_flag_1(bool value);
bool status_flag_2();
void set_status_flag_2(bool value);
std::string release_notes_key();
std::string audio_prompts_key_prefix();

}  // namespace vexo::configuration::application
