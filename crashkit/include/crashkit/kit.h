#pragma once
// The crash-reporting kit: turns events and crashes of this process into reports, keeps them in a
// private outbox under its database folder and sends them to the report service its DSN names.
// Init starts the sending thread and, with a handler path, the crash handler process and the
// crash signal handlers; close flushes for a while and stops all three. The scope (user, tags,
// contexts, breadcrumbs) belongs to the kit object and lasts across init and close.
// Threading: any thread may call any member; init and close wait for calls in progress. The
// destructor closes a running kit.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crashkit/options.h"
#include "crashkit/value.h"

namespace crashkit {

// Results of init and close (0 is success, as callers log the number).
enum class status : int {
  ok = 0,
  invalid_options = 1,  // DSN, database path or handler path unusable
  already_running = 2,
  not_running = 3,
  database_failed = 4,     // the database folder or outbox cannot be made private and used
  handler_failed = 5,      // the crash handler did not start
  crash_capture_busy = 6,  // another kit of this process captures crashes
  reports_unsent = 7,      // close: reports stay in the outbox for the next start
  handler_terminated = 8,  // close: the crash handler had to be terminated
};

// The user's consent (stored in the database folder: the numbers are fixed).
enum class consent : int {
  unknown = -1,
  revoked = 0,
  given = 1,
};

class kit {
 public:
  kit();
  ~kit();
  kit(const kit&) = delete;
  kit& operator=(const kit&) = delete;

  // Starts the kit; on any failure it stays stopped with nothing left running.
  status init(const options& opts);
  // Stops the kit: sends for up to shutdown_timeout, ends the crash handler and the signal
  // handlers. Unsent reports stay in the outbox and go with the next start.
  status close();
  bool running() const;

  // Writes a report of event (with the scope merged in, and the files of options.attachments and
  // of `attachments` as raw items) to the outbox and has it sent. Returns its event id, or "" when
  // nothing was written: not running, no consent where it is required, or event not an object.
  // Attachments that are missing, links, not regular files or too large are left out.
  std::string capture_event(value event, const std::vector<std::string>& attachments = {});
  // Sends what the outbox holds; true when it is empty of sendable reports within timeout.
  bool flush(std::chrono::milliseconds timeout);

  // The scope, merged into every event and crash report. Breadcrumbs must be objects; the last
  // options.max_breadcrumbs are kept (100 before the first init).
  void add_breadcrumb(value breadcrumb);
  void set_user(value user);  // an object; null removes
  void set_tag(const std::string& key, const std::string& text);
  void remove_tag(const std::string& key);
  void set_context(const std::string& key, value context);
  void remove_context(const std::string& key);

  // Consent, stored in the database folder; it matters only with require_user_consent. These act
  // on a running kit (unknown, and nothing done, otherwise). Revoking drops unsent reports.
  void give_consent();
  void revoke_consent();
  void reset_consent();
  consent user_consent() const;

  // The crash handler's process id; 0 when none runs.
  pid_t handler_pid() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace crashkit
