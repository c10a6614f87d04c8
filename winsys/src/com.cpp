/*
 * Counts COM and OLE initialisations per thread and answers with the codes Windows gives: S_OK for
 * the first, S_FALSE for a repeat. Each successful ole_initialize also holds one COM count, which
 * ole_uninitialize gives back. An injected failure is shared by all threads and is returned before
 * any count changes.
 */
#include "winsys/com.h"

#include <atomic>

namespace winsys {
namespace {

thread_local com_thread_state threadState;
std::atomic<hresult> injectedFailure{S_OK};

}  // namespace

hresult co_initialize_ex(void*, std::uint32_t coinit) {
  const hresult failure = injectedFailure.load(std::memory_order_acquire);
  if (failure < 0) return failure;
  const bool multithreaded = (coinit & COINIT_APARTMENTTHREADED) == 0;
  if (threadState.com_count > 0) {
    // The first call fixes the thread's mode; it can change only after the count is back to zero.
    if (threadState.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++threadState.com_count;
    return S_FALSE;
  }
  threadState.multithreaded = multithreaded;
  threadState.com_count = 1;
  return S_OK;
}

void co_uninitialize() {
  if (threadState.com_count > 0) --threadState.com_count;
}

hresult ole_initialize(void*) {
  const hresult result = co_initialize_ex(nullptr, COINIT_APARTMENTTHREADED);
  if (result < 0) return result;
  return threadState.ole_count++ == 0 ? S_OK : S_FALSE;
}

void ole_uninitialize() {
  if (threadState.ole_count == 0) return;
  --threadState.ole_count;
  co_uninitialize();
}

com_thread_state com_state() { return threadState; }

void inject_init_failure(hresult result) {
  injectedFailure.store(result, std::memory_order_release);
}

}  // namespace winsys
