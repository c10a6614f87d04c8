#pragma once
// The sample-rate repair: deletes the system-effects switch ("{1da5d803-d492-4edd-8c23-
// e0c0ffee7f0e},5" under the endpoint's Render FxProperties key) of every active audio endpoint
// of the maker's devices, found by the identifying text of its device. Runs on the calling
// thread, which it enters into COM and leaves again; reports nothing.

namespace vexo::driver_registry {

// The maker's USB vendor id, four lower-case hexadecimal digits, as device paths spell it.
constexpr char maker_usb_vendor_id[] = "1234";

void repair_audio_sample_rates();

}  // namespace vexo::driver_registry
