// The stored settings document as a backend returns it: any text loads or is kept aside, and
// every member reads back in each typed form without a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexo/settings/settings.h"

namespace {

class fixed_storage : public vexo::settings::storage {
 public:
  explicit fixed_storage(std::string text) : text_(std::move(text)) {}
  std::string description() const override { return "fuzz"; }
  std::string read() override { return text_; }
  void write(const std::string&) override {}

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Already transferred, so nothing is written and no flush is armed.
  fixed_storage backend(std::string(reinterpret_cast<const char*>(data), size));
  vexo::settings store(&backend);
  const nlohmann::json document = store.get_json("settings_transferred");
  static_cast<void>(document);
  for (const char* key : {"a", "autostart", "language", "seen_coach_marks", "brand"}) {
    store.get_bool(key, false);
    store.get_int(key, 0);
    store.get_double(key, 0);
    store.get_string(key, "");
    try {
      store.get_list(key, {});
      store.get_map(key, {});
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
