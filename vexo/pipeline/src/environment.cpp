/*
 * Supplies the pipeline's product constants and its hosts and keys, the latter from the settings
 * store with a built-in fallback. It also parses the product's GUID text into bytes.
 */
#include "vexo/pipeline/environment.h"

#include "vexo/configuration/environment.h"
#include "vexo/settings/settings.h"

namespace vexo::pipeline::environment {

namespace {

// Without a current settings store the default is used, so these functions can be called before
// one exists.
std::string stored(const char* key, const std::string& default_value) {
  settings* store = settings::current();
  return store != nullptr ? store->get_string(key, default_value) : default_value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string pipeline_product_id() { return "kelda7"; }
std::string default_channel_name() { return "public"; }
std::string default_channel_password() { return std::string(); }
std::string default_pipeline_host() { return stored("pipelineHost", "https://updates.vazuzudo.com"); }
std::string depot_public_key_1() { return stored("depotPublicKey1", std::string()); }
std::string depot_public_key_2() { return stored("depotPublicKey2", std::string()); }
std::string bucket_host() { return stored("bucketHost", std::string()); }
std::string cdn_host() { return stored("cdnHost", std::string()); }

// Returns 16 zero bytes for malformed text. Bytes keep the order of the text, with no swapping
// within groups: "{12345678-" starts with 0x12, 0x34.
std::array<std::uint8_t, 16> product_uninstall_guid() {
  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": the hexadecimal digits in order, dashes where
  // they belong.
  const std::string text = configuration::environment::product_guid_text();
  std::array<std::uint8_t, 16> guid{};
  const std::array<std::uint8_t, 16> nil{};
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return nil;
  std::size_t byte = 0;
  // Starts after the brace. Each group has an even number of digits, so a pair never straddles a
  // dash, and the loop stops at index 37, the closing brace.
  for (std::size_t i = 1; i + 1 < text.size();) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return nil;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0 || byte >= guid.size()) return nil;
    guid[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return byte == guid.size() ? guid : nil;
}

}  // namespace vexo::pipeline::environment
