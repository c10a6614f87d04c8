/*
 * Creates a block of shared memory and updates it in place so that another process can read it
 * after this one has died. create lays out the header, two scope buffers and a ring of breadcrumb
 * slots, and scope_buffer and slot turn indexes into addresses inside that block. An update
 * becomes visible through a release store of a small field made last, so one that stops halfway
 * does not pass for a finished one.
 */
#include "crash_state_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace crashkit {
namespace {

template <typename T>
void publish(T& field, T v) {
  __atomic_store_n(&field, v, __ATOMIC_RELEASE);
}

// At most length bytes of text, not ending inside a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t length) {
  // Past this check text[length] exists and is the first byte cut off. While it is a continuation
  // byte (10xxxxxx) the cut lies inside a character and moves back: for "a" followed by a two-byte
  // character, length 2 becomes 1.
  if (length >= text.size()) return text;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return text.substr(0, length);
}

}  // namespace

std::string fit_breadcrumb(const value& breadcrumb, std::size_t capacity) {
  std::string text = to_json(breadcrumb);
  if (text.size() <= capacity) return text;

  constexpr std::size_t short_field = 64;
  value reduced = value::object();
  // Only string fields are taken over, each cut to 64 bytes, so the part around the message stays
  // bounded whatever the breadcrumb held.
  for (const char* key : {"timestamp", "type", "category", "level"}) {
    const auto found = breadcrumb.find(key);
    if (found != breadcrumb.end() && found->is_string()) {
      reduced[key] = utf8_prefix(found->get<std::string>(), short_field);
    }
  }
  const auto message = breadcrumb.find("message");
  const std::string full =
      message != breadcrumb.end() && message->is_string() ? message->get<std::string>() : "";
  // A message longer than capacity cannot fit, so the first try keeps at most that many bytes.
  // Each round then takes off the overflow or 16 bytes, whichever is more: 300 bytes over removes
  // 300, 5 bytes over removes 16. keep therefore reaches 0 and the loop ends.
  for (std::size_t keep = std::min(full.size(), capacity);;) {
    reduced["message"] = utf8_prefix(full, keep) + "...";
    text = to_json(reduced);
    if (text.size() <= capacity) return text;
    if (keep == 0) break;
    // Escapes may take several bytes per byte of text: cut at least what overflows.
    keep -= std::min(keep, std::max<std::size_t>(text.size() - capacity, 16));
  }
  // Not even the bare dots fitted as a message, so the short fields are tried alone.
  reduced.erase("message");
  text = to_json(reduced);
  return text.size() <= capacity ? text : "{}";
}

std::unique_ptr<crash_state_writer> crash_state_writer::create(std::uint32_t slot_count,
                                                               std::string* error,
                                                               std::uint32_t scope_capacity,
                                                               std::uint32_t slot_capacity) {
  const std::size_t size = crash_state::total_size(scope_capacity, slot_count, slot_capacity);
  unique_fd fd(memfd_create("crashkit-state", MFD_CLOEXEC));
  if (!fd || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    if (error != nullptr) *error = system_error("cannot make the crash state");
    return nullptr;
  }
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    if (error != nullptr) *error = system_error("cannot map the crash state");
    return nullptr;
  }
  auto* top = static_cast<crash_state::header*>(mapped);  // zero-filled by ftruncate
  std::memcpy(top->magic, crash_state::magic, sizeof top->magic);
  top->version = crash_state::layout_version;
  top->header_size = sizeof(crash_state::header);
  top->scope_capacity = scope_capacity;
  top->slot_count = slot_count;
  top->slot_capacity = slot_capacity;
  top->owner_pid = getpid();
  return std::unique_ptr<crash_state_writer>(new crash_state_writer(std::move(fd), top, size));
}

crash_state_writer::crash_state_writer(unique_fd fd, crash_state::header* mapped, std::size_t size)
    : fd_(std::move(fd)), header_(mapped), size_(size) {}

crash_state_writer::~crash_state_writer() { munmap(header_, size_); }

char* crash_state_writer::scope_buffer(std::uint32_t index) const {
  return reinterpret_cast<char*>(header_) + sizeof(crash_state::header) +
         std::size_t{index} * header_->scope_capacity;
}

// number is a running count that is not wrapped; the remainder picks the slot. With 100 slots,
// breadcrumb 250 lands in slot 50 and overwrites breadcrumb 150. slot_count must not be zero,
// which add_breadcrumb checks first.
crash_state::slot_header* crash_state_writer::slot(std::uint64_t number) const {
  const std::size_t stride = sizeof(crash_state::slot_header) + header_->slot_capacity;
  // Index 2 is one past the two scope buffers, which is where the slots begin.
  char* slots = scope_buffer(2);
  return reinterpret_cast<crash_state::slot_header*>(
      slots + static_cast<std::size_t>(number % header_->slot_count) * stride);
}

bool crash_state_writer::set_scope(const value& scope) {
  const std::string text = to_json(scope);
  if (text.size() > header_->scope_capacity) return false;
  // Write the buffer not in use, then switch: a crash meanwhile leaves the old scope whole.
  const std::uint32_t next = header_->scope_index == 0 ? 1 : 0;
  std::memcpy(scope_buffer(next), text.data(), text.size());
  // The length is stored before the index is switched, so a reader that follows scope_index finds
  // the length that belongs to that buffer.
  header_->scope_length[next] = static_cast<std::uint32_t>(text.size());
  publish(header_->scope_index, next);
  return true;
}

void crash_state_writer::add_breadcrumb(const value& breadcrumb) {
  if (header_->slot_count == 0) return;
  const std::string text = fit_breadcrumb(breadcrumb, header_->slot_capacity);
  // The count of breadcrumbs written so far is also the number of the next one.
  const std::uint64_t number = header_->breadcrumb_count;
  crash_state::slot_header* target = slot(number);
  const std::uint32_t sequence = target->sequence;
  publish(target->sequence, sequence + 1);  // odd: being written
  // The handler reads only once this process has died, when every store a thread made before it
  // stopped has landed: only the compiler could move the text's stores ahead of the odd mark.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(reinterpret_cast<char*>(target + 1), text.data(), text.size());
  target->length = static_cast<std::uint32_t>(text.size());
  // Even again: the text is complete. A slot at 4 goes to 5 and then to 6, and one found at 5 was
  // cut off while being written. The total follows last, so a breadcrumb is counted only once it
  // is whole.
  publish(target->sequence, sequence + 2);
  publish(header_->breadcrumb_count, number + 1);
}

void crash_state_writer::set_consent_allows(bool allows) {
  publish(header_->consent_allows, allows ? 1u : 0u);
}

void crash_state_writer::set_closing() { publish(header_->closing, 1u); }

}  // namespace crashkit
