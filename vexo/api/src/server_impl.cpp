#include "server_impl.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include "log.h"
#include "vexo/api/message_log_text.h"
#include "vexo/api/message_protocol.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/router/router.h"

namespace vexo::api {

using ostrel::util::LoggerMgr;
using protocol::Message;
using protocol::Result;

namespace {

using connection_ptr = websocketpp::server<websocketpp::config::api_config>::connection_ptr;
using connection_type = websocketpp::server<websocketpp::config::api_config>::connection_type;

connection_ptr connection_of(const connection_handle& handle) {
  return std::static_pointer_cast<connection_type>(handle.lock());
}

[[noreturn]] void throw_bad_connection() {
  throw websocketpp::exception(websocketpp::error::make_error_code(websocketpp::error::bad_connection));
}

// The connection, or the library's exception when it has gone.
connection_ptr live_connection(const connection_handle& handle) {
  connection_ptr connection = connection_of(handle);
  if (!connection) throw_bad_connection();
  return connection;
}

}  // namespace

server::impl::impl(const server::options& opts)
    : first_port_(opts.first_port),
      last_port_(std::max(opts.first_port, opts.last_port)),
      subprotocols_(opts.subprotocols),
      debug_origins_(opts.websocket_debug_enabled),
      subscriptions_(std::make_shared<subscriptions>()),
      http_enabled_(opts.http_first_port != 0),
      http_server_(opts.http_first_port, opts.http_last_port) {}

server::impl::~impl() {
  _halt();
  if (worker_ && worker_->joinable() && worker_->get_id() != std::this_thread::get_id()) worker_->join();
}

void server::impl::start() {
  stop_ = false;
  failed_ = false;
  listening_ = false;
  auto fresh = std::make_shared<ws_server>();
  fresh->clear_access_channels(websocketpp::log::alevel::all);
  fresh->set_error_channels(websocketpp::log::elevel::all);
  fresh->clear_error_channels(websocketpp::log::elevel::devel);
  {
    std::lock_guard<std::mutex> guard(server_mutex_);
    server_ = std::move(fresh);
  }
  worker_ = std::make_unique<std::thread>([this] { on_worker_thread(); });
}

void server::impl::stop() { _halt(); }

void server::impl::_halt() {
  stop_ = true;
  if (listening_.exchange(false)) {
    if (std::shared_ptr<ws_server> running = _server()) running->stop();
  }
  std::lock_guard<std::mutex> guard(listening_mutex_);
  listening_changed_.notify_all();
}

std::shared_ptr<server::impl::ws_server> server::impl::_server() {
  std::lock_guard<std::mutex> guard(server_mutex_);
  return server_;
}

void server::impl::stop_accepting_new_connections() {
  std::shared_ptr<ws_server> running = _server();
  if (!listening_ || !running) {
    VEXO_API_ERROR("%s", "ignoring exception thrown while stopping to listen for connections...\n");
    return;
  }
  // The acceptor belongs to the I/O thread: it is closed there, and this call waits for that
  // while the loop runs.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  // A weak reference: a job the stopped loop never runs must not keep the server (and its loop).
  std::weak_ptr<ws_server> weak = running;
  boost::asio::post(running->get_io_service(), [weak, closed] {
    const std::shared_ptr<ws_server> endpoint = weak.lock();
    if (!endpoint) return;
    std::error_code error;
    endpoint->stop_listening(error);
    if (error) VEXO_API_ERROR("%s", "ignoring exception thrown while stopping to listen for connections...\n");
    closed->set_value();
  });
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && listening_) {
  }
}

bool server::impl::wait_until_listening() {
  std::unique_lock<std::mutex> lock(listening_mutex_);
  listening_changed_.wait(lock, [this] { return listening_ || stop_ || failed_; });
  return listening_;
}

void server::impl::join() {
  if (!worker_) return;
  if (worker_->get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::unique_ptr<std::thread> worker = std::move(worker_);
  worker->join();
}

void server::impl::_set_listening(bool listening) {
  std::lock_guard<std::mutex> guard(listening_mutex_);
  listening_ = listening;
  listening_changed_.notify_all();
}

void server::impl::on_worker_thread() {
  bool http_started = false;
  try {
    _serve(http_started);
  } catch (const websocketpp::exception& e) {
    VEXO_API_ERROR("websocketpp exception (what=%s)\n", e.what());
  } catch (const std::exception& e) {
    VEXO_API_ERROR("websocketpp/http_server exception (what=%s)\n", e.what());
  }
  // The HTTP server's thread never outlives the WebSocket loop.
  if (http_started) http_server_.stop();
  bound_port_ = 0;
  std::lock_guard<std::mutex> guard(listening_mutex_);
  listening_ = false;
  failed_ = true;
  listening_changed_.notify_all();
}

void server::impl::_serve(bool& http_started) {
  if (stop_) return;
  std::shared_ptr<ws_server> endpoint = _server();
  endpoint->init_asio();
  // Connections in TIME_WAIT must not keep a restarted server off its port; a port another
  // program listens on stays refused.
  endpoint->set_reuse_addr(true);
  endpoint->set_validate_handler([this](connection_handle handle) { return on_websocket_validate(handle); });
  endpoint->set_open_handler([this](connection_handle handle) { on_websocket_connection_open(handle); });
  endpoint->set_close_handler([this](connection_handle handle) { on_websocket_connection_close(handle); });
  endpoint->set_message_handler([this](connection_handle handle, ws_server::message_ptr message) {
    on_websocket_message(handle, std::move(message));
  });
  if (!_listen(*endpoint) || stop_) return;
  endpoint->start_accept();
  // Files are servable before anyone learns that the server listens.
  if (http_enabled_) {
    http_server_.start();
    http_started = true;
  }
  _set_listening(true);
  if (stop_) return;
  endpoint->run();
}

bool server::impl::_listen(ws_server& endpoint) {
  for (std::uint32_t port = first_port_; port <= last_port_ && !stop_; ++port) {
    std::error_code error;
    try {
      endpoint.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(host_),
                                                     static_cast<std::uint16_t>(port)),
                      error);
    } catch (const std::exception& e) {
      VEXO_API_ERROR("websocketpp listen exception (what=%s)\n", e.what());
      error = std::make_error_code(std::errc::address_in_use);
    }
    if (!error) {
      VEXO_API_INFO("Server now listening on port %d...\n", static_cast<int>(port));
      bound_port_ = static_cast<std::uint16_t>(port);
      return true;
    }
    if (port < last_port_) VEXO_API_WARNING("listening failed, retrying on port %d...\n", static_cast<int>(port + 1));
  }
  if (!stop_) {
    VEXO_API_ERROR("API server could not listen: every port from %d to %d is taken.\n",
                   static_cast<int>(first_port_), static_cast<int>(last_port_));
  }
  return false;
}

bool server::impl::on_websocket_validate(connection_handle handle) {
  const connection_ptr connection = connection_of(handle);
  if (!connection) {
    VEXO_API_WARNING("%s", "unable to retrieve connection ptr from hdl.\n");
    return false;
  }
  const std::string origin = connection->get_origin();
  if (!origin.empty() && origin.compare(0, 7, "file://") != 0 && !debug_origins_) {
    VEXO_API_WARNING("Unauthorized remote connection: %s\n", origin.c_str());
    connection->set_status(websocketpp::http::status_code::forbidden, "unable to connect from remote origin");
    return false;
  }
  for (const std::string& offered : connection->get_requested_subprotocols()) {
    if (subprotocols_.count(offered) != 0) {
      connection->select_subprotocol(offered);
      return true;
    }
  }
  return false;
}

void server::impl::on_websocket_connection_open(connection_handle handle) {
  const connection_ptr connection = connection_of(handle);
  if (!connection) {
    VEXO_API_WARNING("%s", "unable to retrieve connection ptr from hdl.\n");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(instance_mutex_);
    open_connections_.insert(handle);
  }
  try {
    Message greeting;
    greeting.set_verb(Message::OPTIONS);
    const router::router* current = router::router::current();
    greeting.set_origin(current != nullptr ? current->name() : std::string());
    greeting.set_path("/");
    send_message(handle, greeting);
  } catch (const std::exception& e) {
    VEXO_API_WARNING("failed to retrieve remote endpoint for websocket connection... closing it (%s)!\n", e.what());
    std::error_code ignored;
    connection->close(websocketpp::close::status::internal_endpoint_error, "unable to get remote endpoint", ignored);
  }
}

void server::impl::on_websocket_message(connection_handle handle, ws_server::message_ptr received) {
  if (!received) return;
  const connection_ptr connection = connection_of(handle);
  if (!connection) return;
  const std::shared_ptr<message_protocol> protocol = make_message_protocol(connection->get_subprotocol());
  const std::string& text = received->get_payload();
  Message message;
  if (!protocol->parse(text, message)) {
    try {
      Message reply;
      reply.set_verb(Message::OPTIONS);
      reply.set_path("INVALID_MESSAGE_RECEIVED");
      reply.mutable_result()->set_code(Result::INVALID_ARG);
      // An excerpt, escaped: raw bytes could break the reply's own JSON.
      reply.mutable_result()->set_what(escaped_excerpt(text));
      send_message(*protocol, handle, reply);
    } catch (const std::exception& e) {
      VEXO_API_ERROR("websocket exception (%s).\n", e.what());
    }
    return;
  }
  if (message.path() == "/remote_router_hello") {
    add_remote_router_connection(handle, message);
    return;
  }
  if (message.verb() == Message::SUBSCRIBE) {
    subscriptions_->subscribe(Message::SUBSCRIBE, message.path(), handle, _sender(handle));
    return;
  }
  if (message.verb() == Message::UNSUBSCRIBE) {
    subscriptions_->unsubscribe(Message::UNSUBSCRIBE, message.path(), handle);
    return;
  }
  if (register_remote_route(handle, message) || unregister_remote_route(handle, message)) return;
  if (const std::shared_ptr<router::request> answered = find_pending_request(handle, message)) {
    answered->complete_from(message);
    // An answer without a result code is refused by the request; it must not stay open.
    if (!answered->is_completed()) answered->complete(Result::INVALID_ARG, "answer without a result code.");
    return;
  }
  if (log_enabled(LoggerMgr::Debug)) {
    VEXO_API_DEBUG("API injects %s on %s\n%s\n", protocol->verb_to_string(message.verb()).c_str(),
                   message.path().c_str(), message_log_text(message).c_str());
  }
  router::router* current = router::router::current();
  if (current == nullptr) return;
  std::weak_ptr<impl> weak = weak_from_this();
  current->send(message, [weak, handle](const std::shared_ptr<router::request>& done) {
    if (const std::shared_ptr<impl> self = weak.lock()) self->send_to_connection(handle, done);
  });
}

void server::impl::on_websocket_connection_close(connection_handle handle) {
  if (!connection_of(handle)) VEXO_API_WARNING("%s", "unable to retrieve connection ptr from hdl.\n");
  // Before the remote routes go: their unregistration would cancel these requests instead.
  fail_pending_requests(handle);
  subscriptions_->remove_connection(handle);
  remove_instance_info(handle);
  remove_remote_router_connection(handle);
}

subscriptions::send_function server::impl::_sender(const connection_handle& handle) {
  std::weak_ptr<impl> weak = weak_from_this();
  return [weak, handle](const std::shared_ptr<router::request>& request) {
    const std::shared_ptr<impl> self = weak.lock();
    if (!self) throw std::runtime_error("the API server has gone");
    self->send_to_connection(handle, request);
  };
}

void server::impl::send_to_connection(const connection_handle& handle, const std::shared_ptr<router::request>& request) {
  if (!request) return;
  track_instance_info(handle, request->message());
  if ((request->is_get() || request->is_set()) && !request->is_completed()) {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    pending_.push_back({handle, request});
  }
  try {
    send_message(handle, request->message(), request);
  } catch (const std::exception&) {
    fail_pending_requests(handle);
    throw;
  }
}

void server::impl::send_message(const connection_handle& handle, const Message& message,
                                const std::weak_ptr<router::request>& awaited) {
  const connection_ptr connection = live_connection(handle);
  if (log_enabled(LoggerMgr::Info)) {
    VEXO_API_INFO("sending via API: %s %s\n  Full: %s\n", Message::Verb_Name(message.verb()).c_str(),
                  message.path().c_str(), message_log_text(message).c_str());
  }
  send_message(*make_message_protocol(connection->get_subprotocol()), handle, message, awaited);
}

void server::impl::send_message(message_protocol& protocol, const connection_handle& handle, const Message& message,
                                const std::weak_ptr<router::request>& awaited) {
  // The server object stays alive while a send is handed to its loop.
  const std::shared_ptr<ws_server> owner = _server();
  if (!owner) throw_bad_connection();
  live_connection(handle);
  const websocketpp::frame::opcode::value opcode =
      protocol.is_binary() ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
  // The library's terminate changes a connection's state without the lock its send takes, so
  // every call into a connection is made on the I/O thread. The job holds weak references only:
  // one the stopped loop never runs must keep neither the server nor the connection.
  std::weak_ptr<impl> weak = weak_from_this();
  boost::asio::post(owner->get_io_service(), [weak, handle, text = protocol.serialize(message), opcode, awaited] {
    const connection_ptr connection = connection_of(handle);
    const std::error_code error = connection ? connection->send(text, opcode)
                                             : websocketpp::error::make_error_code(websocketpp::error::bad_connection);
    VEXO_API_INFO("Send message with code %d: %s\n", error.value(), error.message().c_str());
    if (!error) return;
    // A request sent to a client that is leaving is answered here: its close may have gone by.
    if (const std::shared_ptr<impl> self = weak.lock()) self->fail_pending_request(awaited.lock());
  });
}

void server::impl::add_remote_router_connection(const connection_handle& handle, const Message& message) {
  if (remote_routers_.count(handle) != 0) return;
  protocol::api::remote_router_connection announced;
  if (!message.payload().UnpackTo(&announced)) {
    VEXO_API_DEBUG("%s", "server::impl::add_remote_router_connection: Failed to unpack payload\n");
    return;
  }
  if (announced.uid() != message.origin()) {
    VEXO_API_DEBUG("%s", "server::impl::add_remote_router_connection: origin != uid\n");
    return;
  }
  remote_routers_[handle] = std::make_shared<remote_router_info>(remote_router_info{announced.uid(), announced.service_id()});
  protocol::api::remote_router_connection connected;
  connected.set_connected(true);
  connected.set_uid(announced.uid());
  connected.set_service_id(announced.service_id());
  router::router::broadcast("/remote_router_connection", connected);
}

void server::impl::remove_remote_router_connection(const connection_handle& handle) {
  const auto found = remote_routers_.find(handle);
  if (found == remote_routers_.end()) return;
  protocol::api::remote_router_connection gone;
  gone.set_connected(false);
  gone.set_uid(found->second->uid);
  gone.set_service_id(found->second->service_id);
  remote_routers_.erase(found);
  router::router::broadcast("/remote_router_connection", gone);
}

bool server::impl::is_registered_remote_router(const connection_handle& handle, const std::string& uid) const {
  const auto found = remote_routers_.find(handle);
  return found != remote_routers_.end() && found->second->uid == uid;
}

bool server::impl::register_remote_route(const connection_handle& handle, const Message& message) {
  if (message.path() != "/register_remote_route") return false;
  protocol::Routes routes;
  if (is_registered_remote_router(handle, message.origin()) && message.payload().UnpackTo(&routes)) {
    for (const protocol::Routes::Route& route : routes.route()) {
      VEXO_API_DEBUG("Registering remote route verb: %s path: %s\n", Message::Verb_Name(route.verb()).c_str(),
                     route.path().c_str());
      subscriptions_->register_remote_route(route.verb(), route.path(), route.payload(), handle, _sender(handle));
    }
  }
  return true;
}

bool server::impl::unregister_remote_route(const connection_handle& handle, const Message& message) {
  if (message.path() != "/unregister_remote_route") return false;
  protocol::Routes routes;
  if (is_registered_remote_router(handle, message.origin()) && message.payload().UnpackTo(&routes)) {
    for (const protocol::Routes::Route& route : routes.route()) {
      VEXO_API_DEBUG("Unregistering remote route %s\n", route.path().c_str());
      subscriptions_->unsubscribe(route.verb(), route.path(), handle);
    }
  }
  return true;
}

void server::impl::track_instance_info(const connection_handle& handle, const Message& message) {
  if (message.verb() != Message::SET || message.result().code() != Result::SUCCESS ||
      message.path() != "/api/v1/integration/activate") {
    return;
  }
  protocol::integrations::InstanceInfo info;
  if (!message.payload().UnpackTo(&info) ||
      info.integration_identification_case() != protocol::integrations::InstanceInfo::kIntegrationGuid ||
      info.integration_guid().empty() || info.instance_guid().empty() || info.sdk_type() == 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(instance_mutex_);
    if (open_connections_.count(handle) != 0) {
      instances_.emplace(handle, info);
      return;
    }
  }
  // The client left before its activation was answered: the instance goes with it.
  router::router::set("/api/v1/integration/deactivate", info);
}

void server::impl::remove_instance_info(const connection_handle& handle) {
  protocol::integrations::InstanceInfo info;
  {
    std::lock_guard<std::mutex> guard(instance_mutex_);
    open_connections_.erase(handle);
    const auto found = instances_.find(handle);
    if (found == instances_.end()) return;
    info = found->second;
    instances_.erase(found);
  }
  router::router::set("/api/v1/integration/deactivate", info);
}

std::shared_ptr<router::request> server::impl::find_pending_request(const connection_handle& handle,
                                                                    const Message& message) {
  if (message.msg_id().empty()) return nullptr;
  std::lock_guard<std::mutex> guard(pending_mutex_);
  for (auto each = pending_.begin(); each != pending_.end(); ++each) {
    if (same_connection(each->connection, handle) && each->request->msg_id() == message.msg_id()) {
      std::shared_ptr<router::request> found = each->request;
      pending_.erase(each);
      return found;
    }
  }
  return nullptr;
}

void server::impl::fail_pending_request(const std::shared_ptr<router::request>& request) {
  if (!request) return;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [&request](const pending_entry& each) { return each.request == request; });
    if (found == pending_.end()) return;
    pending_.erase(found);
  }
  request->complete(Result::UNREACHABLE, "client connection closed.");
}

void server::impl::fail_pending_requests(const connection_handle& handle) {
  std::list<pending_entry> failed;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    for (auto each = pending_.begin(); each != pending_.end();) {
      auto next = std::next(each);
      if (same_connection(each->connection, handle)) failed.splice(failed.end(), pending_, each);
      each = next;
    }
  }
  for (const pending_entry& each : failed) each.request->complete(Result::UNREACHABLE, "client connection closed.");
}

}  // namespace vexo::api
