#pragma once
// Entering and leaving the COM and OLE libraries on a thread. Linux has no component runtime:
// this keeps, per thread, how often each library was entered and in which apartment, so the
// callers' pairing can be checked. Any thread may call; each call acts on the calling thread.
// A result can be forced for every thread (inject_init_failure) so tests can make entry fail.

#include <cstdint>

namespace winsys {

using hresult = std::int32_t;

constexpr hresult S_OK = 0;
constexpr hresult S_FALSE = 1;  // already entered on this thread in the same apartment
constexpr hresult E_FAIL = static_cast<hresult>(0x80004005u);
constexpr hresult E_OUTOFMEMORY = static_cast<hresult>(0x8007000Eu);
constexpr hresult E_INVALIDARG = static_cast<hresult>(0x80070057u);
constexpr hresult RPC_E_CHANGED_MODE = static_cast<hresult>(0x80010106u);
constexpr hresult CO_E_NOTINITIALIZED = static_cast<hresult>(0x800401F0u);

// The result that carries a Windows error code (winsys/errors.h): 0 stays S_OK.
constexpr hresult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? S_OK : static_cast<hresult>((code & 0xFFFFu) | 0x80070000u);
}

// Concurrency flags of co_initialize_ex; bit 1 selects the apartment.
constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;
constexpr std::uint32_t COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK on the thread's first entry, S_FALSE on a further one in the same apartment (both must
// be paired with co_uninitialize); RPC_E_CHANGED_MODE for the other apartment (not counted).
hresult co_initialize_ex(void* reserved, std::uint32_t coinit);
// Leaves once; the thread's apartment is forgotten when the count reaches 0. An unpaired call
// does nothing.
void co_uninitialize();
// Enters COM in the single-threaded apartment, then OLE: S_OK first, S_FALSE after.
hresult ole_initialize(void* reserved);
// Leaves OLE and COM once each; an unpaired call does nothing.
void ole_uninitialize();

// What the calling thread has entered.
struct com_thread_state {
  std::uint32_t com_count = 0;  // unpaired entries of COM (OLE's included)
  std::uint32_t ole_count = 0;  // unpaired entries of OLE
  bool multithreaded = false;   // the apartment, meaningful while com_count > 0
};
com_thread_state com_state();

// While result is negative, every co_initialize_ex and ole_initialize on any thread returns it
// and enters nothing; S_OK ends the injection.
void inject_init_failure(hresult result);

}  // namespace winsys
