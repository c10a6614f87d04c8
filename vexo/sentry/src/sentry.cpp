/*
 * Turns the public calls into calls on the shared implementation. Static helpers first look up the
 * current instance and do nothing, or return an empty value, when there is none. The variadic
 * forms wrap their arguments and pass them to the va_list forms, which render the text and replace
 * null strings by empty ones. Locking, scrubbing, sampling and sending are left to the
 * implementation.
 */
#include "vexo/sentry/sentry.h"

#include <cstdio>

#include "crashkit/value.h"
#include "sentry_impl.h"

namespace vexo::crash_reporting {
namespace {

using protocol::crash_reporting::UserInfo;

// printf rules into a text; empty for a null format or a formatting failure.
std::string format_va(const char* format, va_list args) {
  // The text is formatted twice, first to measure and then to render. Each pass uses its own copy,
  // because a va_list may not be reused after vsnprintf has read it. For "ab%d" with 7 the length
  // is 3, the buffer takes 4 bytes for the terminator, and the final resize drops it again.
  if (format == nullptr) return std::string();
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  va_list render;
  va_copy(render, args);
  std::vsnprintf(text.data(), text.size(), format, render);
  va_end(render);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string text_or_empty(const char* text) { return text != nullptr ? text : std::string(); }

}  // namespace

const char* level_name(level_t level) {
  // The cast relies on the kit's enumeration using the same numbers as level_t.
  return crashkit::level_name(static_cast<crashkit::level>(level));
}

// The implementation must be owned by a shared_ptr, because its startup calls shared_from_this.
sentry::sentry(const sentry_options& options, event_hook hook, sentry_services services)
    : impl_(std::make_shared<impl>(options, std::move(hook), std::move(services))) {}

// A status reply being handled at this moment holds its own reference, so the implementation may
// be shut down slightly later, on the reply's thread.
sentry::~sentry() = default;

void sentry::startup() { impl_->startup(); }
void sentry::on_opt_in_changed(bool opted_in) { impl_->on_opt_in_changed(opted_in); }
std::vector<std::string> sentry::prepare_error_report() { return impl_->prepare_error_report(); }
void sentry::cancel_error_report() { impl_->cancel_error_report(); }
void sentry::add_context_provider(const std::string& name, context_provider provider) {
  impl_->add_context_provider(name, std::move(provider));
}
bool sentry::is_running() const { return impl_->is_running(); }

void sentry::set_opted_in(bool opted_in) {
  if (sentry* front = current()) front->on_opt_in_changed(opted_in);
}

UserInfo sentry::get_user_info() {
  sentry* front = current();
  return front != nullptr ? front->impl_->get_user_info() : UserInfo();
}

void sentry::set_quorbin_id(const std::string& id) {
  // Capturing id by reference is fine because change_user runs the function before it returns.
  if (sentry* front = current()) front->impl_->change_user([&](UserInfo& u) { u.set_quorbin_id(id); });
}

void sentry::set_marns_id(const std::string& id) {
  if (sentry* front = current()) front->impl_->change_user([&](UserInfo& u) { u.set_marns_id(id); });
}

void sentry::set_analytics_id(const std::string& id) {
  if (sentry* front = current()) {
    front->impl_->change_user([&](UserInfo& u) { u.set_analytics_id(id); });
  }
}

void sentry::report_error(level_t level, const char* module, const char* exception_type,
                          const char* format, ...) {
  // Leaves before the arguments are touched, so a call without a front costs no formatting. The
  // va_list form repeats the lookup because it can also be called directly.
  if (current() == nullptr) return;
  va_list args;
  va_start(args, format);
  report_error_va(level, module, exception_type, format, args);
  va_end(args);
}

void sentry::report_error_va(level_t level, const char* module, const char* exception_type,
                             const char* format, va_list args) {
  if (sentry* front = current()) {
    front->impl_->exception_event(level, text_or_empty(module), text_or_empty(exception_type),
                                  format_va(format, args));
  }
}

void sentry::simple_event(level_t level, const char* transaction, const char* format, ...) {
  if (current() == nullptr) return;
  va_list args;
  va_start(args, format);
  simple_event_va(level, transaction, format, args);
  va_end(args);
}

void sentry::simple_event_va(level_t level, const char* transaction, const char* format,
                             va_list args) {
  if (sentry* front = current()) {
    front->impl_->simple_event(level, text_or_empty(transaction), format_va(format, args));
  }
}

void sentry::breadcrumb(level_t level, const char* category, const char* format, ...) {
  if (current() == nullptr) return;
  va_list args;
  va_start(args, format);
  breadcrumb_va(level, category, format, args);
  va_end(args);
}

void sentry::breadcrumb_va(level_t level, const char* category, const char* format,
                           va_list args) {
  if (sentry* front = current()) {
    front->impl_->breadcrumb(level, text_or_empty(category), format_va(format, args));
  }
}

}  // namespace vexo::crash_reporting
