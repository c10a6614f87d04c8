/*
 * Supplies service hosts and identifiers, for the most part through stored(), which asks the
 * settings store and hands it the built-in text as the default. Those getters need the store to
 * exist; the staging host and the GUID are constants and do not. A value stored as empty text
 * still wins over the default.
 */
#include "vexo/configuration/environment.h"

#include "vexo/settings/settings.h"

namespace vexo::configuration::environment {

namespace {

const std::string production_pellis_host = "https://pellis.vazuzudo.com";

std::string stored(const char* key, const std::string& default_value) {
  return settings::existing().get_string(key, default_value);
}

}  // namespace

std::string marn_channel() { return stored("marnChannel", "kelda"); }
std::string marn_client() { return stored("marnClient", "4f1c2a7e-93b5-4d08-a6e1-5c7b9d20f3a8"); }
std::string marn_host() { return stored("marnHost", "https://accounts.vazuzudo.com"); }
std::string fendra_host() { return stored("fendra", "https://hub.vazuzudo.com"); }
// Writes the key that fendra_host() reads, so the next call there sees the new host.
void set_fendra_host(const std::string& host) { settings::existing().set_string("fendra", host); }
std::string pellis_app_id() { return stored("pellisAppId", "VexoKELDA"); }
std::string pellis_host() { return stored("pellisHost", production_pellis_host); }
std::string pellis_staging_host() { return "https://pellis-staging.vazuzudo.com"; }
std::string product_guid_text() { return "{8b3e6f41-2c9a-4d75-b0e8-61a4f9c3d2e7}"; }

}  // namespace vexo::configuration::environment
