/*
 * Forwards a public interface call by call to a shared pipeline_impl, which holds the state and
 * does the locking. Both constructors obtain that object through made, which throws rather than
 * return an empty pointer, so the forwarding methods use impl_ without a check.
 */
#include "vexo/pipeline/pipeline.h"

#include <stdexcept>

#include "pipeline_impl.h"

namespace vexo::pipeline {

namespace {

std::shared_ptr<pipeline_impl> made(const pipeline_options& options) {
  // The options act as the factory, so a caller can supply another implementation; an empty result
  // becomes an exception and no half-built pipeline exists.
  auto impl = options.make_pipeline();
  if (!impl) throw std::runtime_error("Can't create pipeline");
  return impl;
}

// Leaves the other options at their defaults, so both constructors share one creation path.
pipeline_options with_handler(std::weak_ptr<ireporting_handler> reporting_handler) {
  pipeline_options options;
  options.reporting_handler = std::move(reporting_handler);
  return options;
}

}  // namespace

pipeline::pipeline(std::weak_ptr<ireporting_handler> reporting_handler)
    : impl_(made(with_handler(std::move(reporting_handler)))) {}
pipeline::pipeline(const pipeline_options& options) : impl_(made(options)) {}
pipeline::~pipeline() = default;

void pipeline::start() { impl_->start(); }
void pipeline::stop() { impl_->stop(); }
void pipeline::reset() { impl_->reset(); }
void pipeline::purge() { impl_->purge(); }
bool pipeline::check_now() { return impl_->check_now(); }
void pipeline::check_next_ready() { impl_->check_next_ready(); }
bool pipeline::download_updates() { return impl_->download_updates(); }
depot_info pipeline::download_depot(const std::string& name) { return impl_->download_depot(name); }
void pipeline::promote_build() { impl_->promote_build(); }
status pipeline::get_status() { return impl_->get_status(); }
bool pipeline::compare_and_set_state(status_state expected, status_state state) {
  return impl_->compare_and_set_state(expected, state);
}
channel pipeline::get_channel() { return impl_->get_channel(); }
void pipeline::set_channel(const channel& value) { impl_->set_channel(value); }
periodic_check pipeline::get_periodic_check() { return impl_->get_periodic_check(); }
void pipeline::set_periodic_check(const periodic_check& value) { impl_->set_periodic_check(value); }
depository pipeline::get_current_depository() { return impl_->get_current_depository(); }
depository pipeline::get_next_depository() { return impl_->get_next_depository(); }
depository pipeline::get_depository(const std::string& build_id) { return impl_->get_depository(build_id); }
depot pipeline::get_depot(const std::string& build_id, const std::string& name) {
  return impl_->get_depot(build_id, name);
}
std::string pipeline::pipeline_url_to_local(const std::string& uri) { return impl_->pipeline_url_to_local(uri); }
bool pipeline::is_os_supported() { return impl_->is_os_supported(); }
void pipeline::set_status_callback(status_callback callback) { impl_->set_status_callback(std::move(callback)); }
// pipeline_impl invokes its depot_info_callback_ from _set_depot_state, on the thread that changes
// the depot and while the writer lock is held. A callback should return quickly and not wait for
// another thread that needs the pipeline.
void pipeline::set_depot_info_callback(depot_info_callback callback) {
  impl_->set_depot_info_callback(std::move(callback));
}

}  // namespace vexo::pipeline
