/*
 * Holds one record for the whole process behind a single mutex: a bounded journal of operations
 * and a list of failures to inject. Property stores ask for a matching failure before they act,
 * then journal the outcome. The two lists are cleared separately, so emptying one leaves the other
 * in place.
 */
#include "winsys/core_audio_journal.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core_audio_machine.h"

namespace winsys {
namespace {

constexpr std::size_t journal_limit = 10000;

// The stand-in's record of the machine, shared by every thread of the process.
struct core_audio_record {
  std::mutex mutex;
  std::deque<core_audio_journal_entry> journal;
  std::vector<core_audio_failure> failures;
};

core_audio_record& record() {
  static core_audio_record instance;
  return instance;
}

}  // namespace

std::vector<core_audio_journal_entry> core_audio_journal() {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // The copy is built before the lock is released, so the caller gets a snapshot that later
  // entries don't touch.
  return {r.journal.begin(), r.journal.end()};
}

void clear_core_audio_journal() {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.journal.clear();
}

void inject_core_audio_failure(const core_audio_failure& failure) {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.failures.push_back(failure);
}

void clear_core_audio_failures() {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.failures.clear();
}

hresult injected_core_audio_failure(core_audio_call call, std::u16string_view device_id,
                                    const property_key* key) {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Failures are tried in the order they were injected, and a match stays in the list, so it
  // repeats until the failures are cleared.
  for (const core_audio_failure& failure : r.failures) {
    if (failure.call != call) continue;
    if (!failure.device_id.empty() && failure.device_id != device_id) continue;
    // A failure that names a key can't match a call that passes none, such as commit.
    if (failure.key && (key == nullptr || *failure.key != *key)) continue;
    return failure.result;
  }
  return S_OK;
}

void journal_core_audio(core_audio_journal_entry entry) {
  core_audio_record& r = record();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // With 10000 entries held, the oldest makes room for the new one.
  if (r.journal.size() == journal_limit) r.journal.pop_front();
  r.journal.push_back(std::move(entry));
}

}  // namespace winsys
