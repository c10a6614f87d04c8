#pragma once
// The reports waiting to be sent: one envelope per file in the folder "outbox" of the database
// folder, private to the user, written atomically and never reached through links; names sort
// by the time of writing. Any thread may call. Other processes (a crash handler) may store and
// send from the same folder at the same time: a claim locks its file, so no two senders take one
// report.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashkit/private_files.h"

namespace crashkit {

class outbox {
 public:
  // Largest envelope stored or read back.
  static constexpr std::size_t max_envelope_bytes = std::size_t{64} << 20;

  class claim;

  // Opens (making it when missing) the outbox of the open database folder, keeping at most
  // max_envelopes reports (at least 1). Temporary files left by an interrupted write long ago are
  // removed. Null, with the reason in *error, when the folder cannot be used.
  static std::unique_ptr<outbox> open(int database_folder, std::size_t max_envelopes,
                                      std::string* error);

  // Stores the envelope's bytes as the newest report (the oldest go beyond the bound) and returns
  // its name; "" with the reason in *error on failure.
  std::string store(const std::string& bytes, const std::string& event_id, std::string* error);
  // The stored reports' names, oldest first.
  std::vector<std::string> list() const;
  // The report, locked for sending; nullopt when it is gone, another sender holds it (*busy set),
  // or it cannot be read (reason in *error; a file too large or not regular is removed).
  std::optional<claim> take(const std::string& name, bool* busy, std::string* error);
  // Drops every stored report.
  void clear();

 private:
  outbox(unique_fd folder, std::size_t max_envelopes);

  unique_fd folder_;
  std::size_t max_envelopes_;
};

// A report taken for sending. Releasing it (destruction) keeps the file for another try; remove
// deletes it.
class outbox::claim {
 public:
  const std::string& name() const { return name_; }
  const std::string& bytes() const { return bytes_; }
  void remove();

 private:
  friend class outbox;
  claim(int folder, std::string name, unique_fd locked, std::string bytes);

  int folder_;
  std::string name_;
  unique_fd locked_;
  std::string bytes_;
};

}  // namespace crashkit
