#pragma once
// The requests the API server handed to clients to answer (GET and SET through a peer router's
// remote routes), each with the connection it went to and its deadline, in the order of their
// deadlines. Each goes to its client under an id of the server's own, numbered in the order they
// are handed out, and an answer is taken only from the connection its request went to, under that
// id: callers may use the same msg_id (clients that count their ids from 1 do), and each must get
// its own answer. The request itself keeps its caller's msg_id, which its reply carries.
// Threading: add, awaits, take and fail may be called from any thread (a mutex guards the list;
// no request is completed under it). The deadline timer belongs to one run of the server's I/O
// loop: start, arm and stop are called on that loop's thread, where the late handler runs.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "vexo/api/connection_handle.h"
#include "vexo/protocol/message.pb.h"
#include "vexo/router/request.h"

namespace vexo::api {

class pending_answers : public std::enable_shared_from_this<pending_answers> {
 public:
  // Told of each request whose deadline passed, before it is completed UNREACHABLE. Many times.
  using late_handler = std::function<void(const connection_handle& connection)>;

  explicit pending_answers(std::chrono::milliseconds timeout);
  pending_answers(const pending_answers&) = delete;
  pending_answers& operator=(const pending_answers&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // The request awaits the answer of the client on the connection, until the timeout from now;
  // the msg_id the client is to answer under.
  std::string add(const connection_handle& connection, std::shared_ptr<router::request> request);
  // Whether a request awaits the answer of the client on the connection.
  bool awaits(const connection_handle& connection) const;
  // The request the client's message answers (same connection, the id it was handed out under),
  // taken out of the list; null when none.
  std::shared_ptr<router::request> take(const connection_handle& connection, const protocol::Message& answer);
  // Completes the request (UNREACHABLE, by default) when it still awaits its answer.
  void fail(const std::shared_ptr<router::request>& request,
            protocol::Result::Code code = protocol::Result::UNREACHABLE,
            const std::string& what = "client connection closed.");
  // Completes every request awaiting the client on the connection with UNREACHABLE.
  void fail_all(const connection_handle& connection);

  // The deadlines are watched on the loop from now on (I/O thread).
  void start(boost::asio::io_context& loop, late_handler late);
  // Waits for the first deadline, unless a wait is under way or nothing is awaited (I/O thread).
  void arm();
  // The loop's run ends: its timer goes (I/O thread).
  void stop();

 private:
  struct entry {
    connection_handle connection;
    std::string id;
    std::shared_ptr<router::request> request;
    std::chrono::steady_clock::time_point deadline;
  };

  // Completes the requests past their deadline with UNREACHABLE, and waits for the next one.
  void _expire();

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::list<entry> entries_;
  std::uint64_t handed_out_ = 0;
  // I/O thread only.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  late_handler late_;
};

}  // namespace vexo::api
