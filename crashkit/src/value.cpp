#include "crashkit/value.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "ostrel/util/RandomSource.h"
#include "ostrel/util/StringUtils.h"
#include "time_text.h"

namespace crashkit {
namespace {

std::string address_text(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

}  // namespace

const char* level_name(level l) {
  switch (l) {
    case level::debug:
      return "debug";
    case level::info:
      return "info";
    case level::warning:
      return "warning";
    case level::error:
      return "error";
    case level::fatal:
      return "fatal";
  }
  return "unknown";
}

std::string new_event_id() {
  unsigned char bytes[16];
  ostrel::util::RandomSource::Instance().GetBytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return ostrel::util::HexEncodeBuffer(bytes, sizeof bytes);
}

std::string timestamp_now() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return rfc3339(now.tv_sec, now.tv_nsec);
}

value new_event() {
  return value{
      {"event_id", new_event_id()}, {"timestamp", timestamp_now()}, {"platform", "native"}};
}

value new_message_event(level l, const std::string& logger, const std::string& text) {
  value event = new_event();
  event["level"] = level_name(l);
  if (!logger.empty()) event["logger"] = logger;
  event["message"] = value{{"formatted", text}};
  return event;
}

value new_breadcrumb(const std::string& type, const std::string& message) {
  value breadcrumb{{"timestamp", timestamp_now()}};
  if (!type.empty()) breadcrumb["type"] = type;
  if (!message.empty()) breadcrumb["message"] = message;
  return breadcrumb;
}

void add_stacktrace(value& event) {
  constexpr int max_frames = 128;
  void* addresses[max_frames];
  const int count = backtrace(addresses, max_frames);
  value frames = value::array();
  // Frame 0 is this function; the protocol lists the outermost caller first.
  for (int i = count - 1; i >= 1; --i) {
    value frame{{"instruction_addr", address_text(addresses[i])}};
    Dl_info info = {};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname != nullptr) frame["package"] = info.dli_fname;
      if (info.dli_fbase != nullptr) frame["image_addr"] = address_text(info.dli_fbase);
      if (info.dli_sname != nullptr) frame["function"] = info.dli_sname;
    }
    frames.push_back(std::move(frame));
  }
  value thread{{"id", static_cast<long>(gettid())},
               {"current", true},
               {"stacktrace", value{{"frames", std::move(frames)}}}};
  event["threads"] = value{{"values", value::array({std::move(thread)})}};
}

std::string to_json(const value& v) {
  return v.dump(-1, ' ', false, value::error_handler_t::replace);
}

}  // namespace crashkit
