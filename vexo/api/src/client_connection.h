#pragma once
// What the WebSocket server keeps of one client connection from its accept to its end: the peer
// router it announced, its requests in flight and the frames read past their bound, its grant of
// the unfinished-message budget, the memory of what is handed towards it and not yet written,
// and the pings it is owed answers to.
// The I/O thread owns every field but the atomics, which senders on other threads update; the
// connection's message manager holds it while the connection lives (see adopt_scope).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vexo/api/connection_handle.h"

namespace vexo::protocol {
class Message;
}  // namespace vexo::protocol

namespace vexo::api {

class unfinished_messages;

// A peer router that announced itself on a connection ("/remote_router_hello").
struct remote_router_info {
  std::string uid;
  std::string service_id;
};

class client_connection {
 public:
  // While it lives, message managers made on this thread take this connection: the accept loop
  // holds one around the library's making of a connection.
  class adopt_scope {
   public:
    explicit adopt_scope(std::shared_ptr<client_connection> adopted);
    ~adopt_scope();
    adopt_scope(const adopt_scope&) = delete;
    adopt_scope& operator=(const adopt_scope&) = delete;
  };

  // The connection an adopt_scope of this thread offers, or null.
  static std::shared_ptr<client_connection> adopting();

  // Called by the message manager when a message from the client begins (its first frame of
  // that size), after it set the unfinished message below; the server sets it at accept.
  std::function<void(client_connection& client, std::size_t first_frame)> on_message_begins;
  // The message being received while it lives and is unfinished, and its buffer.
  std::weak_ptr<void> unfinished;
  const std::string* unfinished_buffer = nullptr;
  // What the account counts for the unfinished message now, and what it has received so far.
  std::size_t unfinished_size() const;
  std::size_t unfinished_received() const;
  // The message ended (or the connection goes): the account no longer counts it.
  void release_grant();

  connection_handle handle;
  // The subprotocol chosen at the handshake; set when the connection opens, before anything is
  // sent to it.
  std::string subprotocol;
  // Passed its opening handshake's checks (it counts against the bound on open connections
  // from then on), and opened.
  bool admitted = false;
  bool opened = false;
  // Whether it has sent (or begun) a message, and when its last one came (or it was admitted): at
  // the bound on open connections, those that sent none make room first, oldest first.
  bool spoke = false;
  std::chrono::steady_clock::time_point last_message;
  // Set by an accepted hello; its uid is what the router hears as the origin of this client's
  // messages (none: an empty origin).
  std::shared_ptr<remote_router_info> peer;
  // A hello was refused: logged once per connection.
  bool hello_refused = false;
  // Messages sent into the router whose replies have not all been handed back to the I/O thread.
  std::size_t in_flight = 0;
  // A frame read past the in-flight bound. One read while the server awaits the client's answers
  // was parsed as it arrived (to take an answer at once), and is not parsed again: its message,
  // and whether it parsed, come with it; its text stays only when it did not parse (the reply
  // quotes it).
  struct held_frame {
    explicit held_frame(std::string arrived) : text(std::move(arrived)), size(text.size()) {}

    std::string text;
    std::shared_ptr<protocol::Message> message;
    bool parsed = false;
    // The frame's size as it arrived, counted in held_bytes.
    std::size_t size;
  };
  // Reading stopped at the in-flight bound; the frames read past it wait here, oldest first
  // (with their size in bytes). Meanwhile no read of the library holds the connection: this does.
  bool reading_paused = false;
  std::deque<held_frame> held;
  std::size_t held_bytes = 0;
  std::shared_ptr<void> kept;
  // The account of unfinished messages, what it counts for this connection's, and when that
  // message last grew by a read's worth (to what it had received then).
  std::shared_ptr<unfinished_messages> budget;
  std::size_t grant = 0;
  std::chrono::steady_clock::time_point grown_at;
  std::size_t grown_to = 0;
  // Subscriptions and remote routes refused past the bound: logged once per connection.
  bool routes_refused = false;
  // A path past the length bound was refused: logged once per connection.
  bool long_path_refused = false;
  // Requests handed to it for an answer that it left past their deadline: logged once.
  bool answers_late = false;
  // What the frames made for this connection and not yet written to it cost in memory
  // (outgoing_frame), wherever they wait; shared with those frames, which may outlive this record.
  const std::shared_ptr<std::atomic<std::size_t>> unsent = std::make_shared<std::atomic<std::size_t>>(0);
  // The payload of the latest ping, whether a pong is due for it, and whether a pong made
  // earlier is not yet written: only then is the due one sent.
  std::string ping;
  bool pong_due = false;
  bool pong_unsent = false;
  // Set once the connection is being closed for a bound: nothing more is sent to it.
  std::atomic<bool> closing{false};
};

// The clients of one server by their connection, from accept to the connection's end.
using client_map = std::map<connection_handle, std::shared_ptr<client_connection>, std::owner_less<connection_handle>>;

}  // namespace vexo::api
