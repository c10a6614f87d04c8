// The voice-effect routes: the microphones' voice-effect parameters in their endpoints'
// property stores, with the per-device caches that keep a SET to the keys that changed.
#include <memory>

#include "com_scope.h"
#include "driver_registry_endpoint_impl_win.h"
#include "log.h"
#include "payload_check.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/util/rw_lock_guard.h"
#include "voice_keys.h"
#include "winsys/core_audio_device.h"
#include "winsys/core_audio_device_enumerator.h"
#include "winsys/core_audio_property_store.h"
#include "winsys/unicode.h"

namespace vexo::driver_registry {
namespace {

using protocol::Result;

constexpr char no_device[] = "Couldn't find the audio device";
constexpr char no_store[] = "Couldn't find property store";

// The device of a request's endpoint id, with COM entered for as long as it is used.
struct device_lookup {
  // Declared first so that it is destroyed last: the enumerator and the device must be released
  // before COM is left.
  com_scope com{winsys::COINIT_MULTITHREADED};
  std::unique_ptr<winsys::audio_device_enumerator> enumerator;
  std::unique_ptr<winsys::audio_device> device;

  // False when there is no such device; `handler_name` (when given) logs a failed enumerator.
  bool find(const std::string& endpoint_id, const char* handler_name) {
    const winsys::hresult created = winsys::create_device_enumerator(enumerator);
    if (created != winsys::S_OK || !enumerator) {
      if (handler_name != nullptr) VEXO_DRIVER_REGISTRY_LOG_INFO("%s with error %d\n", handler_name, created);
      return false;
    }
    // An id that is not valid UTF-8 is looked up as an empty one.
    const std::u16string id = winsys::utf8_to_utf16(endpoint_id).value_or(u"");
    return enumerator->get_device(id, device) == winsys::S_OK && device != nullptr;
  }

  // Call only after find returned true, since `device` is used unchecked. The store must be
  // released before this lookup ends, because COM is left with it. Null means that the store could
  // not be opened.
  std::unique_ptr<winsys::property_store> open(winsys::store_access access) const {
    std::unique_ptr<winsys::property_store> store;
    if (device->open_property_store(access, store) < 0) return nullptr;
    return store;
  }
};

winsys::property_key key_of(const voice_route& route, const voice_key& key) { return {route.property_set, key.pid}; }

// Fills the fields of the route's keys that the store holds with the key's type.
void read_keys(const winsys::property_store& store, const voice_route& route, google::protobuf::Message& message) {
  // Both lists are read whatever the enabled state is, so the message covers every key that a SET
  // compares.
  for (const auto* keys : {&route.enabled_keys, &route.settings_keys}) {
    for (const voice_key& key : *keys) {
      // A fixed key is written on each SET without comparison, so there is nothing to read back
      // for it.
      if (key.encoding == voice_encoding::fixed) continue;
      winsys::prop_variant value;
      // When the read fails the field keeps what the message already had, which is its default in
      // a fresh message.
      if (store.get_value(key_of(route, key), value) >= 0) set_field(message, key, value);
    }
  }
}

// Writes one value and logs the outcome; true when the store took it.
bool write_key(winsys::property_store& store, const winsys::property_key& key, const winsys::prop_variant& value,
               bool log) {
  const winsys::hresult result = store.set_value(key, value);
  // With `log` false a refusal is silent here and shows only in the return value.
  if (!log) return result >= 0;
  if (result < 0) {
    VEXO_DRIVER_REGISTRY_LOG_INFO("Couldn't set property value with error %d\n", result);
  } else if (const auto* number = std::get_if<std::int32_t>(&value)) {
    VEXO_DRIVER_REGISTRY_LOG_INFO("set property %d to %d\n", static_cast<int>(key.pid), *number);
  } else if (const auto* real = std::get_if<float>(&value)) {
    VEXO_DRIVER_REGISTRY_LOG_INFO("set property %d to %g\n", static_cast<int>(key.pid), static_cast<double>(*real));
  }
  return result >= 0;
}

// Completes a request whose writes were committed with the result `committed`.
router::request::status complete_writes(router::request& request, winsys::hresult committed, bool all_written) {
  // A failed commit is reported ahead of a refused write. If the commit worked but one key was
  // refused, the request still ends as FAULTED although the other values were committed.
  if (committed < 0) {
    VEXO_DRIVER_REGISTRY_LOG_INFO("Couldn't commit property values with error %d\n", committed);
    return request.complete(Result::FAULTED, "Couldn't commit property values");
  }
  if (!all_written) return request.complete(Result::FAULTED, "Couldn't set property value");
  return request.complete_success();
}

}  // namespace

// GET reads the store, replies with it and refreshes the cache. SET compares the payload with the
// cached state, or with the store when there is none, writes the differences, commits, and only
// then replaces the cache entry. The definition sits in this .cpp, so only handlers here can
// instantiate it. `route` and `cache` must belong to the same effect.
template <typename Update>
router::request::status driver_registry_endpoint_impl_win::_voice_route(const request_ptr& request,
                                                                        const voice_route& route,
                                                                        std::map<std::string, Update>& cache,
                                                                        const char* handler_name) {
  Update payload;
  request->unpack_or_throw(payload);
  // Declared before any store, so the store is released before COM is left on every return path.
  device_lookup lookup;
  if (!lookup.find(payload.endpoint_id(), handler_name)) return request->complete(Result::INVALID_DEVICE, no_device);

  if (request->is_get()) {
    const auto store = lookup.open(winsys::store_access::read);
    if (!store) return request->complete(Result::INVALID_DEVICE, no_store);
    // The reply holds what the device holds, never what the client sent.
    Update reply;
    reply.set_endpoint_id(payload.endpoint_id());
    read_keys(*store, route, reply);
    // Only the cache needs the lock on this path; the store was read before it was taken.
    util::writer_lock_guard lock(*this);
    // Replaces the whole entry, so the next SET is compared with what the device held at this
    // read, including changes made outside this endpoint.
    cache[payload.endpoint_id()] = reply;
    return request->complete(reply);
  }
  if (!request->is_set()) return request->complete(Result::INVALID_VERB, "Only Get and Set is supported");
  // Runs before the store is opened for writing, so a rejected payload changes neither the device
  // nor the cache.
  const std::string fault = check_payload(payload);
  if (!fault.empty()) return request->complete(Result::INVALID_ARG, fault);

  const auto store = lookup.open(winsys::store_access::read_write);
  if (!store) return request->complete(Result::INVALID_DEVICE, no_store);
  util::writer_lock_guard lock(*this);
  auto cached = cache.find(payload.endpoint_id());
  // A copy, so that the cache entry stays as it was if the commit fails.
  Update working;
  if (cached != cache.end()) {
    working = cached->second;
  } else {
    // A device seen for the first time is compared with what it holds, so a value at its
    // default is still written when the device holds another.
    working.set_endpoint_id(payload.endpoint_id());
    read_keys(*store, route, working);
  }

  bool all_written = true;
  const auto compare_and_write = [&](const std::vector<voice_key>& keys) {
    for (const voice_key& key : keys) {
      const winsys::prop_variant wanted = field_value(payload, key);
      if (key.encoding == voice_encoding::fixed) {
        // The &= always evaluates the call, so one refused key does not keep the later ones from
        // being written.
        all_written &= write_key(*store, key_of(route, key), wanted, false);
        continue;
      }
      // With 1 and 2 remembered and 1 and 5 wanted, only the 5 is written. If the store refuses
      // it, `working` keeps the 2, so the next SET with 5 differs again and is retried.
      if (!values_differ(wanted, field_value(working, key))) continue;
      // Only what the device took is remembered, so a refused value is tried again.
      if (write_key(*store, key_of(route, key), wanted, true)) {
        set_field(working, key, wanted);
      } else {
        all_written = false;
      }
    }
  };
  // The enabled keys go first and do not depend on the payload carrying settings.
  compare_and_write(route.enabled_keys);
  // Without this test a payload lacking settings would be compared by its defaults and could
  // overwrite the stored settings.
  if (payload.has_settings()) {
    compare_and_write(route.settings_keys);
  } else {
    // These are written without comparison, even when the remembered value is equal, and then
    // remembered so that later SETs compare correctly.
    for (const voice_key& key : route.bare_writes) {
      const winsys::prop_variant value = field_value(payload, key);
      if (write_key(*store, key_of(route, key), value, false)) {
        set_field(working, key, value);
      } else {
        all_written = false;
      }
    }
  }
  // Commits even when a key was refused, so the accepted ones still take effect. If the commit
  // fails the old cache entry stays, and the next SET finds the same differences and writes them
  // again.
  const winsys::hresult committed = store->commit();
  // What the store took reaches the device only with the commit.
  if (committed >= 0) cache[payload.endpoint_id()] = working;
  return complete_writes(*request, committed, all_written);
}

// Keeps no cache: each request writes every key of the list in order, changed or not, and then
// commits. A refused key does not stop the others but makes the request end as FAULTED.
template <typename Payload>
router::request::status driver_registry_endpoint_impl_win::_switch_route(const request_ptr& request,
                                                                         const winsys::guid& property_set,
                                                                         const std::vector<voice_key>& keys,
                                                                         const char* handler_name) {
  Payload payload;
  request->unpack_or_throw(payload);
  device_lookup lookup;
  if (!lookup.find(payload.endpoint_id(), handler_name)) return request->complete(Result::INVALID_DEVICE, no_device);
  // Taken before the store is opened and released after it is closed, so the whole open, write and
  // commit sequence excludes the other writers.
  util::writer_lock_guard lock(*this);
  const auto store = lookup.open(winsys::store_access::read_write);
  if (!store) return request->complete(Result::INVALID_DEVICE, no_store);
  bool all_written = true;
  for (const voice_key& key : keys) {
    all_written &= write_key(*store, {property_set, key.pid}, field_value(payload, key), false);
  }
  // The commit is an argument, so it has finished before complete_writes chooses the reply.
  return complete_writes(*request, store->commit(), all_written);
}

router::request::status driver_registry_endpoint_impl_win::tovi_voice_handler(const request_ptr& request) {
  // The Update type is deduced from the cache, which is what ties this route to its payload
  // message.
  return _voice_route(request, tovi_voice_route(), tovi_voice_cache, "tovi_voice_handler");
}

router::request::status driver_registry_endpoint_impl_win::tovi_voice_meter_handler(const request_ptr& request) {
  // Uses the property set of the main route with a key list of its own; the values written here do
  // not enter tovi_voice_cache.
  return _switch_route<protocol::microphone::ToviVoice::Meter>(request, tovi_voice_route().property_set,
                                                               tovi_voice_meter_keys(),
                                                               "tovi_voice_meter_handler");
}

router::request::status driver_registry_endpoint_impl_win::tovi_voice_meter_watch_handler(const request_ptr& request) {
  // The null handler name means that a failure to create the enumerator is not logged for this
  // route; the client still gets INVALID_DEVICE.
  return _switch_route<protocol::microphone::ToviVoice::Meter::Watch>(
      request, tovi_voice_route().property_set, tovi_voice_meter_watch_keys(), nullptr);
}

router::request::status driver_registry_endpoint_impl_win::tovi_voice_2_handler(const request_ptr& request) {
  return _voice_route(request, tovi_voice_2_route(), tovi_voice_2_cache, "tovi_voice_2_handler");
}

router::request::status driver_registry_endpoint_impl_win::tovi_voice_2_meter_handler(const request_ptr& request) {
  // Takes its property set from the tovi_voice_2 route, so the set and the key list must be
  // changed together.
  return _switch_route<protocol::microphone::ToviVoice2::Meter>(request, tovi_voice_2_route().property_set,
                                                                tovi_voice_2_meter_keys(),
                                                                "tovi_voice_2_meter_handler");
}

router::request::status driver_registry_endpoint_impl_win::effects_handler(const request_ptr& request) {
  // Has no meter route beside it; GET and SET both pass through the shared voice route with its
  // own cache.
  return _voice_route(request, effects_route(), effects_cache, "effects_handler");
}

}  // namespace vexo::driver_registry
