/*
 * Forwards each call to one shared implementation, or to the HTTP server inside it for content and
 * URLs.
 */
#include "vexo/api/server.h"

#include "server_impl.h"

namespace vexo::api {

server::server() : server(options()) {}

// Must be owned by a shared_ptr: the implementation's callbacks hold weak references obtained from
// it.
server::server(const options& opts) : impl_(std::make_shared<impl>(opts)) {}

// The implementation stops and joins by itself.
server::~server() = default;

// Returns once the worker thread is created, before any port is bound.
void server::start() { impl_->start(); }
void server::stop() { impl_->stop(); }
void server::stop_accepting_new_connections() { impl_->stop_accepting_new_connections(); }
// False also when a first pass over the ports found none free, although the search goes on and may
// succeed later.
bool server::wait_until_listening() { return impl_->wait_until_listening(); }
// Throws when called on the server's own worker thread, which cannot wait for itself.
void server::join() { impl_->join(); }

std::string server::add_content(const std::string& name, const std::string& file_path) {
  return impl_->http().add_content(name, file_path);
}
std::string server::add_content_data(const std::string& name, const std::string& data, const std::string& content_type,
                                     bool no_cache) {
  return impl_->http().add_content_data(name, data, content_type, no_cache);
}
std::string server::add_hashed_content(const std::string& data, const std::string& content_type) {
  return impl_->http().add_hashed_content(data, content_type);
}
std::string server::get_proper_url(const std::string& path) { return impl_->http().get_proper_url(path); }

std::string server::consent_keeper() const { return impl_->consent_keeper(); }
// Compares the sending connection itself, not its announced name, which several connections may
// share.
bool server::sent_by_consent_keeper(const router::request& request) const {
  return impl_->sent_by_consent_keeper(request);
}

std::uint16_t server::port() const { return impl_->port(); }
std::uint16_t server::http_port() const { return impl_->http().port(); }

}  // namespace vexo::api
