/*
 * Gives access to one device's properties through an in-memory map, and saves changes to the
 * device file only on commit. A write updates both the map, which reads are answered from, and a
 * pending set, which commit hands over as one batch. Access mode and injected failures are checked
 * before either is touched. Writes and commits are journaled with their result, refused ones
 * included; reads are not.
 */
#include "winsys/core_audio_property_store.h"

#include <utility>

#include "core_audio_machine.h"

namespace winsys {
namespace {

bool has_unpaired_surrogate(const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate followed by a low one is stepped over as a pair: D83D DE00 passes, while
    // D83D at the end of the text, or DE00 with no high one before it, reaches the branch below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      return true;
    }
  }
  return false;
}

}  // namespace

property_store::property_store(std::shared_ptr<const core_audio_devices> devices,
                               std::u16string device_id,
                               std::map<property_key, prop_variant> values, store_access access)
    : devices_(std::move(devices)),
      device_id_(std::move(device_id)),
      access_(access),
      values_(std::move(values)) {}

hresult property_store::get_value(const property_key& key, prop_variant& value) const {
  value = std::monostate();
  if (access_ == store_access::write) return STG_E_ACCESSDENIED;
  const hresult failure = injected_core_audio_failure(core_audio_call::get_value, device_id_, &key);
  if (failure < 0) return failure;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = values_.find(key);
  // A key that isn't there is no error: the value stays empty and the result is S_OK.
  if (found != values_.end()) value = found->second;
  return S_OK;
}

hresult property_store::set_value(const property_key& key, const prop_variant& value) {
  hresult result = S_OK;
  const auto* text = std::get_if<std::u16string>(&value);
  if (access_ == store_access::read) {
    result = STG_E_ACCESSDENIED;
  } else if (text != nullptr && has_unpaired_surrogate(*text)) {
    result = E_INVALIDARG;
  } else {
    result = injected_core_audio_failure(core_audio_call::set_value, device_id_, &key);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (result >= 0) {
    if (std::holds_alternative<std::monostate>(value)) {
      values_.erase(key);
    } else {
      values_[key] = value;
    }
    // An empty value is kept here although it was erased from values_, because commit needs it to
    // remove the key from the file. Setting a key twice leaves just the later value.
    pending_[key] = value;
  }
  // Journaled under the store's lock, so the journal holds one store's writes in their order.
  journal_core_audio({core_audio_operation::set_value, device_id_, key, value, result});
  return result;
}

hresult property_store::commit() {
  const std::lock_guard<std::mutex> lock(mutex_);
  hresult result = S_OK;
  if (access_ == store_access::read) {
    result = STG_E_ACCESSDENIED;
  } else {
    result = injected_core_audio_failure(core_audio_call::commit, device_id_, nullptr);
  }
  if (result >= 0 && !pending_.empty()) {
    result = commit_core_audio_values(devices_->file, device_id_, pending_);
  }
  // After a failed commit the changes stay pending, so another commit tries them again.
  if (result >= 0) pending_.clear();
  journal_core_audio({core_audio_operation::commit, device_id_, {}, {}, result});
  return result;
}

}  // namespace winsys
