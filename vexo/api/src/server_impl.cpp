#include "server_impl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <vector>

#include "log.h"
#include "outgoing_frame.h"
#include "vexo/api/message_log_text.h"
#include "vexo/api/message_protocol.h"
#include "vexo/protocol/api.pb.h"
#include "vexo/router/router.h"

namespace vexo::api {

using ostrel::util::LoggerMgr;
using protocol::Message;
using protocol::Result;

namespace {

using connection_type = websocketpp::server<websocketpp::config::api_config>::connection_type;
using connection_ptr = websocketpp::server<websocketpp::config::api_config>::connection_ptr;

connection_ptr connection_of(const connection_handle& handle) {
  return std::static_pointer_cast<connection_type>(handle.lock());
}

// Connections may hold at most half the process's descriptors: files, the HTTP server and the
// other clients need the rest.
std::size_t connection_bound(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min<std::size_t>(wanted, std::max<rlim_t>(limit.rlim_cur / 2, 1));
}

// While the server awaits a client's answers it reads on past the in-flight bound, holding the
// client's requests up to this many bytes.
constexpr std::size_t max_held_bytes = std::size_t{1} << 20;
// A connection closed for the unfinished-message budget has this long to finish its closing
// handshake before it is dropped.
constexpr long eviction_close_ms = 100;
// While any message is unfinished, the account measures them this often.
constexpr std::chrono::milliseconds sweep_period{10};
// What outgoing_frame counts of a frame beyond its text: its header, at most this (unmasked).
constexpr std::size_t max_frame_header = 10;
// While any connection's reading is paused, whether its client left is looked at this often.
constexpr std::chrono::milliseconds pause_watch_period{250};

Message answer_to(const Message& message, std::int32_t code, const std::string& what) {
  Message answer;
  answer.set_msg_id(message.msg_id());
  answer.set_verb(message.verb());
  answer.set_path(message.path());
  answer.set_origin(message.origin());
  answer.mutable_result()->set_code(static_cast<Result::Code>(code));
  answer.mutable_result()->set_what(what);
  return answer;
}

// Why the subscriptions refused a remote route: a GET or SET path has one receiver, and a path
// carries one payload type.
std::string refused_route_text(const protocol::Routes::Route& route) {
  switch (route.verb()) {
    case Message::GET:
    case Message::SET:
    case Message::BROADCAST:
    case Message::SUBSCRIBE:
      break;
    default:
      return "a remote route's verb is GET, SET, BROADCAST or SUBSCRIBE.";
  }
  if (route.path().empty()) return "a remote route needs a path.";
  const router::router* current = router::router::current();
  const std::unique_ptr<google::protobuf::Message> declared =
      current != nullptr && (route.verb() == Message::BROADCAST || route.verb() == Message::SUBSCRIBE)
          ? current->payload_prototype(Message::BROADCAST, route.path())
          : nullptr;
  if (declared && declared->GetTypeName() != route.payload()) {
    return "the path carries payloads of type " + declared->GetTypeName() + ".";
  }
  return "the route is held by another receiver.";
}

}  // namespace

server::impl::impl(const server::options& opts)
    : first_port_(opts.first_port),
      last_port_(std::max(opts.first_port, opts.last_port)),
      subprotocols_(opts.subprotocols),
      debug_origins_(opts.websocket_debug_enabled),
      max_connections_(std::max<std::size_t>(opts.max_connections, 1)),
      max_handshakes_(std::max<std::size_t>(opts.max_handshakes, 1)),
      max_in_flight_(std::max<std::size_t>(opts.max_requests_in_flight, 1)),
      max_unsent_(opts.max_unsent_bytes),
      max_routes_(opts.max_routes_per_connection),
      max_path_bytes_(opts.max_path_bytes),
      keeper_route_(opts.consent_keeper_route),
      listen_retry_(opts.listen_retry),
      unfinished_(std::make_shared<unfinished_messages>(opts.max_message_bytes, opts.max_unfinished_bytes)),
      pending_(std::make_shared<pending_answers>(opts.answer_timeout)),
      admission_(opts.max_connections, opts.idle_before_closing),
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
  searching_ = false;
  listening_ = false;
  auto fresh = std::make_shared<ws_server>();
  fresh->clear_access_channels(websocketpp::log::alevel::all);
  fresh->set_error_channels(websocketpp::log::elevel::all);
  fresh->clear_error_channels(websocketpp::log::elevel::devel);
  fresh->set_max_message_size(unfinished_->per_message());
  worker_ = std::make_unique<std::thread>([this, fresh] { on_worker_thread(fresh); });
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
  // Weak references: a job the stopped loop never runs must not keep the server (and its loop).
  std::weak_ptr<impl> weak = weak_from_this();
  boost::asio::post(running->get_io_service(), [weak, closed] {
    if (const std::shared_ptr<impl> self = weak.lock()) {
      if (self->acceptor_) self->acceptor_->stop();
    }
    closed->set_value();
  });
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && listening_) {
  }
}

bool server::impl::wait_until_listening() {
  std::unique_lock<std::mutex> lock(listening_mutex_);
  listening_changed_.wait(lock, [this] { return listening_ || stop_ || failed_ || searching_; });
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

void server::impl::on_worker_thread(const std::shared_ptr<ws_server>& endpoint) {
  bool http_started = false;
  try {
    _serve(endpoint, http_started);
  } catch (const websocketpp::exception& e) {
    VEXO_API_ERROR("websocketpp exception (what=%s)\n", e.what());
  } catch (const std::exception& e) {
    VEXO_API_ERROR("websocketpp/http_server exception (what=%s)\n", e.what());
  }
  // The HTTP server's thread never outlives the WebSocket loop.
  if (http_started) http_server_.stop();
  bound_port_ = 0;
  acceptor_.reset();
  sweep_timer_.reset();
  pause_watch_timer_.reset();
  pending_->stop();
  // The connections the stopped loop never closed end here: a later start knows none of them.
  while (!clients_.empty()) _forget(clients_.begin()->first);
  std::lock_guard<std::mutex> guard(listening_mutex_);
  listening_ = false;
  failed_ = true;
  listening_changed_.notify_all();
}

void server::impl::_serve(const std::shared_ptr<ws_server>& endpoint, bool& http_started) {
  if (stop_) return;
  endpoint->init_asio();
  {
    // Senders post to its loop from now on; a reply completed before (to a client of an earlier
    // run) went to the stopped loop of that run, which drops it.
    std::lock_guard<std::mutex> guard(server_mutex_);
    server_ = endpoint;
  }
  endpoint->set_validate_handler([this](connection_handle handle) { return on_websocket_validate(handle); });
  endpoint->set_open_handler([this](connection_handle handle) { on_websocket_connection_open(handle); });
  endpoint->set_close_handler([this](connection_handle handle) { on_websocket_connection_close(handle); });
  // A connection whose handshake failed (refused, timed out, not WebSocket) ends here.
  endpoint->set_fail_handler([this](connection_handle handle) { _forget(handle); });
  endpoint->set_message_handler([this](connection_handle handle, ws_server::message_ptr message) {
    on_websocket_message(handle, std::move(message));
  });
  endpoint->set_ping_handler([this](connection_handle handle, std::string payload) {
    return on_websocket_ping(handle, std::move(payload));
  });
  sweep_timer_ = std::make_unique<boost::asio::steady_timer>(endpoint->get_io_service());
  sweep_armed_ = false;
  pause_watch_timer_ = std::make_unique<boost::asio::steady_timer>(endpoint->get_io_service());
  pause_watch_armed_ = false;
  pending_->start(endpoint->get_io_service(), [this](const connection_handle& handle) { _answer_late(handle); });
  acceptor_ = std::make_unique<accept_loop>(
      *endpoint, connection_bound(max_connections_ + max_handshakes_), max_handshakes_,
      [this] { return _new_client(); }, [this](const client_ptr& client) { clients_[client->handle] = client; });
  if (!_listen(*acceptor_) || stop_) return;
  acceptor_->start();
  // Files are servable before anyone learns that the server listens.
  if (http_enabled_) {
    http_server_.start();
    http_started = true;
  }
  _set_listening(true);
  if (stop_) return;
  endpoint->run();
}

bool server::impl::_listen(accept_loop& acceptor) {
  bool told = false;
  while (!stop_) {
    for (std::uint32_t port = first_port_; port <= last_port_ && !stop_; ++port) {
      const std::error_code error = acceptor.listen(boost::asio::ip::tcp::endpoint(
          boost::asio::ip::make_address_v4(host_), static_cast<std::uint16_t>(port)));
      if (!error) {
        VEXO_API_INFO("Server now listening on port %d...\n", static_cast<int>(port));
        bound_port_ = static_cast<std::uint16_t>(port);
        return true;
      }
    }
    std::unique_lock<std::mutex> lock(listening_mutex_);
    if (!told) {
      // Once for the whole search: it goes on quietly until a port frees.
      VEXO_API_WARNING("listening failed, retrying on port %d...\n", static_cast<int>(first_port_));
      told = true;
      searching_ = true;
      listening_changed_.notify_all();
    }
    listening_changed_.wait_for(lock, listen_retry_, [this] { return stop_.load(); });
  }
  return false;
}

server::impl::client_ptr server::impl::_new_client() {
  // Connections that ended without the library telling (none should) are forgotten here.
  for (auto each = clients_.begin(); each != clients_.end();) {
    const connection_handle gone = each->first;
    ++each;
    if (gone.expired()) _forget(gone);
  }
  auto client = std::make_shared<client_connection>();
  client->budget = unfinished_;
  std::weak_ptr<impl> weak = weak_from_this();
  client->on_message_begins = [weak](client_connection& starting, std::size_t first_frame) {
    if (const std::shared_ptr<impl> self = weak.lock()) self->_message_begins(starting, first_frame);
  };
  return client;
}

server::impl::client_ptr server::impl::_client(const connection_handle& handle) const {
  const auto found = clients_.find(handle);
  return found != clients_.end() ? found->second : nullptr;
}

void server::impl::_message_begins(client_connection& client, std::size_t first_frame) {
  const auto now = std::chrono::steady_clock::now();
  client.spoke = true;
  client.last_message = now;
  // Its buffer holds the first frame's size from now on.
  unfinished_->begin(client, first_frame, now);
  if (unfinished_->over()) {
    // The others are measured first: one that arrived since the last sweep shows it.
    _measure_unfinished(now);
    _make_room();
  }
  _arm_sweep();
}

bool server::impl::_measure_unfinished(std::chrono::steady_clock::time_point now) {
  bool unfinished = false;
  for (const auto& [handle, client] : clients_) unfinished = unfinished_->measure(*client, now) || unfinished;
  return unfinished;
}

void server::impl::_sweep() {
  sweep_armed_ = false;
  const bool unfinished = _measure_unfinished(std::chrono::steady_clock::now());
  if (unfinished_->over()) {
    _make_room();
  } else if (unfinished_->counted() < unfinished_->total() / 2) {
    // The episode ends once the messages hold well below the total again.
    evicting_ = false;
  }
  if (unfinished) _arm_sweep();
}

void server::impl::_arm_sweep() {
  if (sweep_armed_ || !sweep_timer_) return;
  sweep_armed_ = true;
  sweep_timer_->expires_after(sweep_period);
  std::weak_ptr<impl> weak = weak_from_this();
  sweep_timer_->async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<impl> self = weak.lock();
    if (!error && self) self->_sweep();
  });
}

void server::impl::_make_room() {
  while (unfinished_->over()) {
    client_connection* const stalled = unfinished_messages::stalled_longest(clients_);
    if (stalled == nullptr) return;
    if (!evicting_) {
      VEXO_API_WARNING("Unfinished messages of all clients hold %zu bytes, more than %zu: closing the connections "
                       "whose messages have stalled longest\n",
                       unfinished_->counted(), unfinished_->total());
    }
    evicting_ = true;
    _evict(*stalled);
  }
}

void server::impl::_evict(client_connection& client) {
  client.release_grant();
  const connection_ptr connection = connection_of(client.handle);
  if (!connection) return;
  // Its message can grow no more, and its memory goes soon: the closing handshake is short.
  connection->set_max_message_size(0);
  connection->set_close_handshake_timeout(eviction_close_ms);
  _close_for(client, websocketpp::close::status::message_too_big, "too many unfinished messages");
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
  const client_ptr client = _client(handle);
  if (!client) return false;
  for (const std::string& offered : connection->get_requested_subprotocols()) {
    if (subprotocols_.count(offered) != 0) {
      connection->select_subprotocol(offered);
      return _admit(*connection, *client);
    }
  }
  return false;
}

bool server::impl::_admit(connection_type& connection, client_connection& client) {
  const auto holds = [this](const client_connection& each) { return _holds_something(each); };
  const auto close = [](client_connection& chosen) {
    const connection_ptr closed = connection_of(chosen.handle);
    if (!closed) return false;
    // It holds nothing that its leaving would lose: its close is short.
    chosen.closing = true;
    closed->set_close_handshake_timeout(eviction_close_ms);
    std::error_code ignored;
    closed->close(websocketpp::close::status::try_again_later, "making room for a new connection", ignored);
    return true;
  };
  if (admission_.admit(clients_, client, holds, close)) return true;
  connection.set_status(websocketpp::http::status_code::service_unavailable, "too many connections");
  return false;
}

bool server::impl::_holds_something(const client_connection& client) {
  if (client.peer || client.in_flight != 0 || !client.held.empty() || client.grant != 0 ||
      subscriptions_->held_by(client.handle) != 0 || pending_->awaits(client.handle)) {
    return true;
  }
  std::lock_guard<std::mutex> guard(instance_mutex_);
  return instances_.count(client.handle) != 0;
}

bool server::impl::on_websocket_ping(connection_handle handle, std::string payload) {
  if (const client_ptr client = _client(handle)) {
    // Pings that come faster than their pongs leave are answered once, for the latest.
    client->ping = std::move(payload);
    client->pong_due = true;
    if (!client->pong_unsent) _send_pong(client);
  }
  return false;
}

void server::impl::_send_pong(const client_ptr& client) {
  const std::shared_ptr<ws_server> owner = _server();
  const connection_ptr connection = connection_of(client->handle);
  if (!owner || !connection || client->closing) return;
  client->pong_due = false;
  client->pong_unsent = true;
  // Written or dropped: a ping that came meanwhile is answered next, on the I/O thread. Weak
  // references: the frame may be freed with the server's loop.
  std::weak_ptr<ws_server> weak_owner = owner;
  std::weak_ptr<impl> weak = weak_from_this();
  std::weak_ptr<client_connection> weak_client = client;
  const auto written = [weak_owner, weak, weak_client] {
    const std::shared_ptr<ws_server> loop = weak_owner.lock();
    if (!loop) return;
    boost::asio::post(loop->get_io_service(), [weak, weak_client] {
      const std::shared_ptr<impl> self = weak.lock();
      const client_ptr pinged = weak_client.lock();
      if (!self || !pinged) return;
      pinged->pong_unsent = false;
      if (pinged->pong_due) self->_send_pong(pinged);
    });
  };
  ws_server::message_ptr pong =
      outgoing_frame(client->ping, websocketpp::frame::opcode::pong, client->unsent, written);
  if (client->unsent->load() > max_unsent_) {
    _close_for(*client, websocketpp::close::status::policy_violation, "the client does not read its messages");
    return;
  }
  connection->send(pong);
}

void server::impl::on_websocket_connection_open(connection_handle handle) {
  const connection_ptr connection = connection_of(handle);
  const client_ptr client = _client(handle);
  if (!connection || !client) {
    VEXO_API_WARNING("%s", "unable to retrieve connection ptr from hdl.\n");
    return;
  }
  client->subprotocol = connection->get_subprotocol();
  client->opened = true;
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
    send_message(client, greeting);
  } catch (const std::exception& e) {
    VEXO_API_WARNING("failed to retrieve remote endpoint for websocket connection... closing it (%s)!\n", e.what());
    std::error_code ignored;
    connection->close(websocketpp::close::status::internal_endpoint_error, "unable to get remote endpoint", ignored);
  }
}

void server::impl::on_websocket_message(connection_handle handle, ws_server::message_ptr received) {
  if (!received) return;
  const connection_ptr connection = connection_of(handle);
  const client_ptr client = _client(handle);
  if (!connection || !client || client->closing) return;
  client->spoke = true;
  client->last_message = std::chrono::steady_clock::now();
  // The message is whole: the account no longer counts it.
  client->release_grant();
  std::string text = std::move(received->get_raw_payload());
  received.reset();
  if (client->held.empty() && client->in_flight < max_in_flight_) {
    _on_frame(client, connection, client_connection::held_frame(std::move(text)));
  } else {
    _hold(*client, connection, std::move(text));
  }
  // Inside the library's read handler: the read it would start next is not started.
  if (!client->reading_paused && _must_pause(*client)) _pause_reading(*client, connection);
}

void server::impl::_hold(client_connection& client, const connection_ptr& connection, std::string text) {
  client_connection::held_frame frame(std::move(text));
  // The request an answer completes may be what holds the client's own requests: answers are
  // taken at once.
  if (pending_->awaits(client.handle)) {
    frame.message = std::make_shared<Message>();
    frame.parsed = make_message_protocol(connection->get_subprotocol())->parse(frame.text, *frame.message);
    if (frame.parsed) {
      if (const std::shared_ptr<router::request> answered = pending_->take(client.handle, *frame.message)) {
        router::complete_from_answer(*answered, *frame.message);
        return;
      }
      std::string().swap(frame.text);
    }
  }
  client.held_bytes += frame.size;
  client.held.push_back(std::move(frame));
}

bool server::impl::_must_pause(const client_connection& client) const {
  if (client.held.empty() && client.in_flight < max_in_flight_) return false;
  // A client whose answers the server awaits is read on, its requests held up to a size.
  return client.held_bytes >= max_held_bytes || !pending_->awaits(client.handle);
}

void server::impl::_on_frame(const client_ptr& client, const connection_ptr& connection,
                             client_connection::held_frame frame) {
  const std::shared_ptr<message_protocol> protocol = make_message_protocol(connection->get_subprotocol());
  Message message;
  const bool parsed = frame.message ? frame.parsed : protocol->parse(frame.text, message);
  if (frame.message) message.Swap(frame.message.get());
  if (!parsed) {
    // An answer the server awaits that cannot be read ends its request all the same: the caller
    // need not wait for the deadline.
    if (const std::shared_ptr<router::request> answered = pending_->take(client->handle, message)) {
      answered->complete(Result::FAULTED, "the client's answer could not be read.");
    }
    try {
      Message reply;
      reply.set_verb(Message::OPTIONS);
      reply.set_path("INVALID_MESSAGE_RECEIVED");
      reply.mutable_result()->set_code(Result::INVALID_ARG);
      // An excerpt, escaped: raw bytes could break the reply's own JSON.
      reply.mutable_result()->set_what(escaped_excerpt(frame.text));
      send_message(*protocol, client, reply);
    } catch (const std::exception& e) {
      VEXO_API_ERROR("websocket exception (%s).\n", e.what());
    }
    return;
  }
  const connection_handle& handle = client->handle;
  if (message.path() == "/remote_router_hello") {
    add_remote_router_connection(client, *protocol, message);
    return;
  }
  if (message.verb() == Message::SUBSCRIBE) {
    const std::string refusal = _route_refusal(*client, message.path());
    if (!refusal.empty()) {
      send_message(*protocol, client, answer_to(message, Result::INVALID_ARG, refusal));
    } else {
      subscriptions_->subscribe(Message::SUBSCRIBE, message.path(), handle, _sender(client));
    }
    return;
  }
  if (message.verb() == Message::UNSUBSCRIBE) {
    subscriptions_->unsubscribe(Message::UNSUBSCRIBE, message.path(), handle);
    return;
  }
  if (register_remote_route(client, *protocol, message) || unregister_remote_route(client, message)) return;
  if (const std::shared_ptr<router::request> answered = pending_->take(handle, message)) {
    router::complete_from_answer(*answered, message);
    return;
  }
  // Other clients trust what the service itself broadcasts.
  const router::router* current = router::router::current();
  if (message.verb() == Message::BROADCAST && current != nullptr && current->declares_broadcast(message.path())) {
    send_message(*protocol, client,
                 answer_to(message, Result::UNAUTHORIZED, "only the service broadcasts on this path."));
    return;
  }
  _inject(client, *protocol, std::move(message));
}

void server::impl::_inject(const client_ptr& client, message_protocol& protocol, Message message) {
  if (log_enabled(LoggerMgr::Debug)) {
    VEXO_API_DEBUG("API injects %s on %s\n%s\n", protocol.verb_to_string(message.verb()).c_str(),
                   message.path().c_str(), message_log_text(message).c_str());
  }
  router::router* current = router::router::current();
  if (current == nullptr) return;
  // The router hears who sent the message from what the server knows of the connection (the
  // peer router it announced, or nobody), never from the client's own text.
  const std::string written_origin = message.origin();
  message.set_origin(client->peer ? client->peer->uid : std::string());
  router::send_options options;
  options.never_wait = true;
  options.origin_given = true;
  options.complete_inline = true;
  options.sender = client;
  std::weak_ptr<impl> weak = weak_from_this();
  const bool taken = current->send(
      message,
      [weak, client, written_origin, place = _take_place(client)](const std::shared_ptr<router::request>& done) {
        if (const std::shared_ptr<impl> self = weak.lock()) self->_reply(client, done, written_origin);
      },
      options);
  if (!taken) {
    message.set_origin(written_origin);
    send_message(protocol, client, answer_to(message, Result::INVALID_ARG, "message invalid!"));
    return;
  }
}

void server::impl::_reply(const client_ptr& client, const std::shared_ptr<router::request>& request,
                          const std::string& written_origin) {
  track_instance_info(client->handle, request->message());
  try {
    if (request->message().origin() == written_origin) {
      send_message(client, request->message());
    } else {
      Message reply = request->message();
      reply.set_origin(written_origin);
      send_message(client, reply);
    }
  } catch (const std::exception& e) {
    // The client left before its answer: nothing more to do.
    VEXO_API_DEBUG("reply not sent (%s).\n", e.what());
  }
}

std::shared_ptr<void> server::impl::_take_place(const client_ptr& client) {
  ++client->in_flight;
  std::weak_ptr<impl> weak = weak_from_this();
  return std::shared_ptr<void>(nullptr, [weak, client](void*) {
    const std::shared_ptr<impl> self = weak.lock();
    const std::shared_ptr<ws_server> owner = self ? self->_server() : nullptr;
    if (!owner) return;
    // Posted after every reply it waited for: the loop runs its jobs in order.
    boost::asio::post(owner->get_io_service(), [weak, client] {
      if (const std::shared_ptr<impl> alive = weak.lock()) alive->_reply_sent(client);
    });
  });
}

void server::impl::_reply_sent(const client_ptr& client) {
  if (client->in_flight != 0) --client->in_flight;
  if (client->reading_paused || !client->held.empty()) _resume_reading(client);
}

void server::impl::_pause_reading(client_connection& client, const connection_ptr& connection) {
  client.reading_paused = true;
  client.kept = connection;
  // Inside the library's read handler (its own pause_reading would only take effect after the
  // next read).
  connection->handle_pause_reading();
  _arm_pause_watch();
}

void server::impl::_arm_pause_watch() {
  if (pause_watch_armed_ || !pause_watch_timer_) return;
  pause_watch_armed_ = true;
  pause_watch_timer_->expires_after(pause_watch_period);
  std::weak_ptr<impl> weak = weak_from_this();
  pause_watch_timer_->async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<impl> self = weak.lock();
    if (!error && self) self->_watch_paused();
  });
}

void server::impl::_watch_paused() {
  pause_watch_armed_ = false;
  std::vector<connection_ptr> left;
  bool paused = false;
  for (const auto& [handle, client] : clients_) {
    const connection_ptr connection = client->reading_paused ? connection_of(handle) : nullptr;
    if (!connection) continue;
    // What the client sent before it left may still wait unread: the state tells, not a read.
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(connection->get_raw_socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
      paused = true;
    } else {
      left.push_back(connection);
    }
  }
  // Ended outside the walk: the close handler forgets the client.
  for (const connection_ptr& connection : left) {
    VEXO_API_DEBUG("%s", "A client left while its reading was paused: its connection ends\n");
    connection->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof));
  }
  if (paused) _arm_pause_watch();
}

void server::impl::_resume_reading(const client_ptr& client) {
  const connection_ptr connection = connection_of(client->handle);
  if (!connection) return;
  while (!client->held.empty() && client->in_flight < max_in_flight_) {
    client_connection::held_frame frame = std::move(client->held.front());
    client->held.pop_front();
    client->held_bytes -= frame.size;
    _on_frame(client, connection, std::move(frame));
  }
  if (client->reading_paused && !_must_pause(*client)) {
    client->reading_paused = false;
    client->kept.reset();
    // No read is outstanding: reading pauses only inside the read handler, before the next read.
    connection->handle_resume_reading();
  }
}

std::string server::impl::_route_refusal(client_connection& client, const std::string& path) {
  if (subscriptions_->held_by(client.handle) >= max_routes_) {
    if (!client.routes_refused) {
      VEXO_API_WARNING("A client holds %zu subscriptions and remote routes, the most allowed: refusing more\n",
                       max_routes_);
    }
    client.routes_refused = true;
    return "too many subscriptions and remote routes on this connection (at most " + std::to_string(max_routes_) +
           ").";
  }
  if (path.size() > max_path_bytes_) {
    if (!client.long_path_refused) {
      VEXO_API_WARNING("A client asked for a path of %zu bytes, more than %zu: refused\n", path.size(),
                       max_path_bytes_);
    }
    client.long_path_refused = true;
    return "path too long (at most " + std::to_string(max_path_bytes_) + " bytes).";
  }
  return std::string();
}

void server::impl::_close_for(client_connection& client, std::uint16_t code, const std::string& reason) {
  if (client.closing.exchange(true)) return;
  VEXO_API_WARNING("Closing a client connection (%d): %s\n", static_cast<int>(code), reason.c_str());
  const std::shared_ptr<ws_server> owner = _server();
  if (!owner) return;
  boost::asio::post(owner->get_io_service(), [handle = client.handle, code, reason] {
    if (const connection_ptr connection = connection_of(handle)) {
      std::error_code ignored;
      connection->close(code, reason, ignored);
    }
  });
}

void server::impl::on_websocket_connection_close(connection_handle handle) {
  if (!connection_of(handle)) VEXO_API_WARNING("%s", "unable to retrieve connection ptr from hdl.\n");
  _forget(handle);
}

void server::impl::_forget(connection_handle handle) {
  const auto found = clients_.find(handle);
  if (found == clients_.end()) return;
  const client_ptr client = found->second;
  clients_.erase(found);
  client->held.clear();
  client->held_bytes = 0;
  client->kept.reset();
  // A connection that never opened (refused, or its handshake failed) holds nothing more.
  if (!client->opened) return;
  // Before the remote routes go: their unregistration would cancel these requests instead.
  pending_->fail_all(handle);
  subscriptions_->remove_connection(handle);
  _release_keeper(*client);
  remove_instance_info(handle);
  remove_remote_router_connection(*client);
}

subscriptions::send_function server::impl::_sender(const client_ptr& client) {
  std::weak_ptr<impl> weak = weak_from_this();
  return [weak, client](const std::shared_ptr<router::request>& request) {
    const std::shared_ptr<impl> self = weak.lock();
    if (!self) throw std::runtime_error("the API server has gone");
    self->send_to_connection(client, request);
  };
}

void server::impl::_tell_router(Message message) {
  router::router* current = router::router::current();
  if (current == nullptr) return;
  router::send_options options;
  options.never_wait = true;
  current->send(std::move(message), nullptr, options);
}

void server::impl::send_to_connection(const client_ptr& client, const std::shared_ptr<router::request>& request) {
  if (!request) return;
  // Written from a copy taken under the request's lock: once the request awaits the client's
  // answer (or is cancelled), another thread may complete it and replace its payload meanwhile.
  Message message = request->message_copy();
  track_instance_info(client->handle, message);
  std::weak_ptr<router::request> awaited;
  if ((message.verb() == Message::GET || message.verb() == Message::SET) &&
      message.result().code() == Result::INVALID) {
    message.set_msg_id(pending_->add(client->handle, request));
    awaited = request;
  }
  try {
    send_message(client, message, awaited);
  } catch (const std::exception&) {
    pending_->fail_all(client->handle);
    throw;
  }
}

void server::impl::send_message(const client_ptr& client, const Message& message,
                                const std::weak_ptr<router::request>& awaited) {
  if (log_enabled(LoggerMgr::Info)) {
    VEXO_API_INFO("sending via API: %s %s\n  Full: %s\n", Message::Verb_Name(message.verb()).c_str(),
                  message.path().c_str(), message_log_text(message).c_str());
  }
  send_message(*make_message_protocol(client->subprotocol), client, message, awaited);
}

void server::impl::send_message(message_protocol& protocol, const client_ptr& client, const Message& message,
                                const std::weak_ptr<router::request>& awaited) {
  // The server object stays alive while a send is handed to its loop.
  const std::shared_ptr<ws_server> owner = _server();
  if (!owner || client->handle.expired()) {
    throw websocketpp::exception(websocketpp::error::make_error_code(websocketpp::error::bad_connection));
  }
  if (client->closing) {
    // Never written: a request it was to answer fails now, as on a closed connection (its close
    // may have gone by, and no timer watches it).
    pending_->fail(awaited.lock());
    return;
  }
  std::string text = _frame_text(protocol, message, awaited);
  if (text.empty()) return;
  // Counted from here until the library has written it.
  ws_server::message_ptr frame =
      outgoing_frame(std::move(text),
                     protocol.is_binary() ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                     client->unsent);
  // A client that does not read gets nothing more past its bound, and is closed.
  if (client->unsent->load() > max_unsent_) {
    frame.reset();
    _close_for(*client, websocketpp::close::status::policy_violation, "the client does not read its messages");
    pending_->fail(awaited.lock());
    return;
  }
  // The library's terminate changes a connection's state without the lock its send takes, so
  // every call into a connection is made on the I/O thread. The job holds weak references only:
  // one the stopped loop never runs must keep neither the server nor the connection.
  std::weak_ptr<impl> weak = weak_from_this();
  boost::asio::post(owner->get_io_service(), [weak, client, frame = std::move(frame), awaited] {
    const std::shared_ptr<impl> self = weak.lock();
    if (!self) return;
    const connection_ptr connection = connection_of(client->handle);
    std::error_code error = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
    if (connection && !client->closing) error = connection->send(frame);
    if (log_enabled(LoggerMgr::Info)) {
      VEXO_API_INFO("Send message with code %d: %s\n", error.value(), error.message().c_str());
    }
    // A request sent to a client that is leaving is answered here: its close may have gone by.
    if (error) self->pending_->fail(awaited.lock());
    if (awaited.expired()) return;
    self->pending_->arm();
    // Its answer must be read, whatever the client's own requests hold.
    if (client->reading_paused) self->_resume_reading(client);
  });
}

std::string server::impl::_frame_text(message_protocol& protocol, const Message& message,
                                      const std::weak_ptr<router::request>& awaited) {
  // A frame the client could never hold unsent is not made: the writer stops at that size.
  const std::size_t largest = max_unsent_ > max_frame_header ? max_unsent_ - max_frame_header : 0;
  std::string text = protocol.serialize(message, largest);
  if (!text.empty()) return text;
  if (const std::shared_ptr<router::request> request = awaited.lock()) {
    // Its caller is answered now, and the client, told nothing, keeps its connection.
    pending_->fail(request, Result::FAULTED, "the request could not be written for the client.");
    return text;
  }
  if (!message.has_payload()) return text;
  return protocol.serialize(
      answer_to(message, Result::FAULTED,
                protocol.is_text() ? "the payload could not be written as JSON" : "the payload could not be written"),
      largest);
}

void server::impl::add_remote_router_connection(const client_ptr& client, message_protocol& protocol,
                                                const Message& message) {
  protocol::api::remote_router_connection announced;
  const router::router* current = router::router::current();
  std::int32_t code = Result::INVALID_ARG;
  std::string refusal;
  if (client->peer) {
    refusal = "this connection has announced its peer router already.";
  } else if (!message.payload().UnpackTo(&announced)) {
    VEXO_API_DEBUG("%s", "server::impl::add_remote_router_connection: Failed to unpack payload\n");
    refusal = "the hello's payload is not a vexo.protocol.api.remote_router_connection.";
  } else if (announced.uid() != message.origin()) {
    VEXO_API_DEBUG("%s", "server::impl::add_remote_router_connection: origin != uid\n");
    refusal = "the hello's uid is not its origin.";
  } else if (announced.uid().empty()) {
    // An empty name names nobody: the router would hear no origin.
    refusal = "a peer router needs a name.";
  } else if (current != nullptr && announced.uid() == current->name()) {
    // That is the process itself.
    code = Result::UNAUTHORIZED;
    refusal = "the name is the service's own.";
  } else if (announced.uid().size() > max_path_bytes_ || announced.service_id().size() > max_path_bytes_) {
    refusal = "name or service id too long (at most " + std::to_string(max_path_bytes_) + " bytes).";
  }
  if (!refusal.empty()) {
    if (!client->hello_refused) {
      VEXO_API_WARNING("A client's peer router hello is refused: %s\n", refusal.c_str());
    }
    client->hello_refused = true;
    send_message(protocol, client, answer_to(message, code, refusal));
    return;
  }
  // Several connections may announce one name: it is a label, not who the client is. What a
  // connection may do rests on the connection itself (its remote routes, the answers awaited
  // from it, the consent keeper's role).
  client->peer = std::make_shared<remote_router_info>(remote_router_info{announced.uid(), announced.service_id()});
  protocol::api::remote_router_connection connected;
  connected.set_connected(true);
  connected.set_uid(announced.uid());
  connected.set_service_id(announced.service_id());
  Message broadcast;
  broadcast.set_verb(Message::BROADCAST);
  broadcast.set_path("/remote_router_connection");
  broadcast.mutable_payload()->PackFrom(connected);
  _tell_router(std::move(broadcast));
}

void server::impl::remove_remote_router_connection(client_connection& client) {
  if (!client.peer) return;
  protocol::api::remote_router_connection gone;
  gone.set_connected(false);
  gone.set_uid(client.peer->uid);
  gone.set_service_id(client.peer->service_id);
  client.peer.reset();
  Message broadcast;
  broadcast.set_verb(Message::BROADCAST);
  broadcast.set_path("/remote_router_connection");
  broadcast.mutable_payload()->PackFrom(gone);
  _tell_router(std::move(broadcast));
}

bool server::impl::is_registered_remote_router(const client_connection& client, const std::string& uid) const {
  return client.peer && client.peer->uid == uid;
}

bool server::impl::register_remote_route(const client_ptr& client, message_protocol& protocol, const Message& message) {
  if (message.path() != "/register_remote_route") return false;
  protocol::Routes routes;
  std::string refused;
  if (!client->peer) {
    refused = "announce a peer router (\"/remote_router_hello\") before registering its routes.";
  } else if (!is_registered_remote_router(*client, message.origin())) {
    refused = "the origin is not the peer router this connection announced.";
  } else if (!message.payload().UnpackTo(&routes)) {
    refused = "the payload is not a vexo.protocol.Routes.";
  }
  for (const protocol::Routes::Route& route : routes.route()) {
    std::string refusal = _route_refusal(*client, route.path());
    const bool keeper_route = _is_keeper_route(*client, route);
    if (refusal.empty() && keeper_route && !keeper_.expired() && !_is_keeper(*client)) {
      refusal = "the consent keeper's route is held by another connection.";
    }
    if (refusal.empty()) {
      VEXO_API_DEBUG("Registering remote route verb: %s path: %s\n", Message::Verb_Name(route.verb()).c_str(),
                     route.path().c_str());
      if (!subscriptions_->register_remote_route(route.verb(), route.path(), route.payload(), client->handle,
                                                 _sender(client))) {
        refusal = refused_route_text(route);
      } else if (keeper_route) {
        _take_keeper(client);
      }
    }
    if (refused.empty()) refused = refusal;
  }
  if (!refused.empty()) send_message(protocol, client, answer_to(message, Result::INVALID_ARG, refused));
  return true;
}

bool server::impl::unregister_remote_route(const client_ptr& client, const Message& message) {
  if (message.path() != "/unregister_remote_route") return false;
  protocol::Routes routes;
  if (is_registered_remote_router(*client, message.origin()) && message.payload().UnpackTo(&routes)) {
    for (const protocol::Routes::Route& route : routes.route()) {
      VEXO_API_DEBUG("Unregistering remote route %s\n", route.path().c_str());
      subscriptions_->unsubscribe(route.verb(), route.path(), client->handle);
    }
    // However the keeper's route went (by its path, or with every GET route of an empty path).
    _keep_keeper_while_held(*client);
  }
  return true;
}

bool server::impl::_is_keeper_route(const client_connection& client, const protocol::Routes::Route& route) const {
  if (route.verb() != Message::GET || keeper_route_.empty() || !client.peer) return false;
  const std::string& path = route.path();
  const std::string& name = client.peer->uid;
  return path == keeper_route_ || (path.size() == name.size() + keeper_route_.size() &&
                                   path.compare(0, name.size(), name) == 0 &&
                                   path.compare(name.size(), std::string::npos, keeper_route_) == 0);
}

bool server::impl::_is_keeper(const client_connection& client) const {
  // Read on the I/O thread, the only one that changes it.
  return keeper_.lock().get() == &client;
}

void server::impl::_take_keeper(const client_ptr& client) {
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  keeper_ = client;
  keeper_name_ = client->peer->uid;
}

void server::impl::_keep_keeper_while_held(const client_connection& client) {
  if (!_is_keeper(client)) return;
  const connection_handle& handle = client.handle;
  if (subscriptions_->holds(Message::GET, keeper_route_, handle) ||
      subscriptions_->holds(Message::GET, client.peer->uid + keeper_route_, handle)) {
    return;
  }
  _release_keeper(client);
}

void server::impl::_release_keeper(const client_connection& client) {
  if (!_is_keeper(client)) return;
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  keeper_.reset();
  keeper_name_.clear();
}

std::string server::impl::consent_keeper() const {
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  return keeper_name_;
}

bool server::impl::sent_by_consent_keeper(const router::request& request) const {
  const std::shared_ptr<const void>& sender = request.sender();
  if (!sender) return false;
  std::lock_guard<std::mutex> guard(keeper_mutex_);
  return keeper_.lock() == sender;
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
  Message deactivate;
  deactivate.set_verb(Message::SET);
  deactivate.set_path("/api/v1/integration/deactivate");
  deactivate.mutable_payload()->PackFrom(info);
  _tell_router(std::move(deactivate));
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
  Message deactivate;
  deactivate.set_verb(Message::SET);
  deactivate.set_path("/api/v1/integration/deactivate");
  deactivate.mutable_payload()->PackFrom(info);
  _tell_router(std::move(deactivate));
}

void server::impl::_answer_late(const connection_handle& handle) {
  const client_ptr client = _client(handle);
  if (!client || client->answers_late) return;
  VEXO_API_WARNING("A client has not answered a request handed to it within %lld ms: UNREACHABLE\n",
                   static_cast<long long>(pending_->timeout().count()));
  client->answers_late = true;
}

}  // namespace vexo::api
