#pragma once
// Makes the shared crash state (crashkit/crash_state.h) in an anonymous memory file that the
// crash handler inherits, and keeps it current: scope, breadcrumbs, consent, closing. One thread
// writes at a time (the kit's lock); the signal handler touches only the crash record and flag.
// The destructor unmaps and closes; the handler keeps its own mapping.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crashkit/crash_state.h"
#include "crashkit/private_files.h"

namespace crashkit {

class crash_state_writer {
 public:
  static constexpr std::uint32_t default_scope_capacity = 32 * 1024;
  static constexpr std::uint32_t default_slot_capacity = 1024 - sizeof(crash_state::slot_header);

  // Null, with the reason in *error, when the memory cannot be made.
  static std::unique_ptr<crash_state_writer> create(
      std::uint32_t slot_count, std::string* error,
      std::uint32_t scope_capacity = default_scope_capacity,
      std::uint32_t slot_capacity = default_slot_capacity);
  ~crash_state_writer();
  crash_state_writer(const crash_state_writer&) = delete;
  crash_state_writer& operator=(const crash_state_writer&) = delete;

  int fd() const { return fd_.get(); }
  crash_state::header* header() const { return header_; }
  const void* data() const { return header_; }
  std::size_t size() const { return size_; }

  // Publishes the scope's JSON text; false (the previous scope stays) when it does not fit.
  bool set_scope(const value& scope);
  // Writes the breadcrumb into the ring, shortening its message (or dropping it) to fit a slot.
  void add_breadcrumb(const value& breadcrumb);
  void set_consent_allows(bool allows);
  void set_closing();

 private:
  crash_state_writer(unique_fd fd, crash_state::header* mapped, std::size_t size);
  char* scope_buffer(std::uint32_t index) const;
  crash_state::slot_header* slot(std::uint64_t number) const;

  unique_fd fd_;
  crash_state::header* header_;
  std::size_t size_;
};

// The breadcrumb's JSON text in at most capacity bytes: as it is when it fits; otherwise its
// timestamp, type, category and level with the message cut short, or "{}" at worst.
std::string fit_breadcrumb(const value& breadcrumb, std::size_t capacity);

}  // namespace crashkit
