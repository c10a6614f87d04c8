#pragma once
// The maker's outside services (account identity, the hub's web host, analytics) with built-in
// defaults that values in the settings store override, and the product's GUID. Any thread; the
// getters need the settings store to exist.

#include <string>

namespace vexo::configuration::environment {

std::string marn_channel();
std::string marn_client();
std::string marn_host();
std::string fendra_host();
void set_fendra_host(const std::string& host);
std::string pellis_app_id();
std::string pellis_host();
// The staging analytics pipeline; nothing reads it.
std::string pellis_staging_host();
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case.
std::string product_guid_text();

}  // namespace vexo::configuration::environment
