#pragma once
// How a kit is set up (crashkit::kit::init takes a copy). Paths are UTF-8 in Windows form, which
// lies under the machine root ("C:\x" is <root>/C/x), or Linux form.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "crashkit/value.h"

namespace crashkit {

// Hears the kit's diagnostics while `debug` is set: called on the thread that calls the kit or on
// the kit's sending thread, possibly while the kit holds its locks, so it must not call the kit.
// Messages never carry the DSN's keys or report contents.
using logger = std::function<void(level, const std::string& message)>;

struct options {
  std::string dsn;            // where reports go (see crashkit::dsn); required
  std::string database_path;  // the kit's folder: outbox and stored consent; required
  std::string handler_path;   // the crash handler executable; empty: crashes are not captured
  bool debug = false;
  logger log;
  std::string environment;
  std::string release;
  std::string dist;
  std::vector<std::string> attachments;   // files attached to every captured event
  bool require_user_consent = false;      // then nothing is written or sent until consent is given
  std::size_t max_breadcrumbs = 100;      // the last ones kept (at most 1000)
  std::size_t max_outbox_envelopes = 64;  // reports kept for sending; the oldest go first
  std::chrono::milliseconds send_timeout{10000};     // one HTTP request, connecting included
  std::chrono::milliseconds shutdown_timeout{2000};  // close's wait for sending
};

}  // namespace crashkit
