#pragma once
// An endpoint's property store. Writes are seen at once through this store and reach the
// device (its entry in the device file, and so every store opened later) only when committed;
// a store released without a commit drops them. Every call is journaled or checked for
// injected failures (winsys/core_audio_journal.h). Any thread may call; calls are serialised.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "winsys/core_audio_types.h"

namespace winsys {

struct core_audio_devices;

class property_store {
 public:
  property_store(std::shared_ptr<const core_audio_devices> devices, std::u16string device_id,
                 std::map<property_key, prop_variant> values, store_access access);

  // The value, or an empty one (VT_EMPTY, S_OK) when the store has none for the key.
  // STG_E_ACCESSDENIED on a store opened for writing only.
  hresult get_value(const property_key& key, prop_variant& value) const;

  // Sets the value; an empty value removes it. STG_E_ACCESSDENIED on a store opened for reading
  // only; E_INVALIDARG for a text with an unpaired surrogate, which the device file cannot keep.
  hresult set_value(const property_key& key, const prop_variant& value);

  // Writes the values set since the last commit into the device file, atomically and under the
  // file's lock, so commits of other stores and processes are kept. STG_E_ACCESSDENIED on a
  // store opened for reading only; E_NOTFOUND when the device left the file; the Windows code
  // as a result when the file cannot be read or written. On failure the writes stay pending.
  hresult commit();

 private:
  mutable std::mutex mutex_;
  const std::shared_ptr<const core_audio_devices> devices_;
  const std::u16string device_id_;
  const store_access access_;
  std::map<property_key, prop_variant> values_;
  std::map<property_key, prop_variant> pending_;
};

}  // namespace winsys
