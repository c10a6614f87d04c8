#pragma once
// A client of another local process's WebSocket API: on a thread of its own it connects to
// ws://127.0.0.1 on the ports of a range in turn, offers the subprotocol of its format
// ("protobuf" or "json"), and reconnects to the next port one second after every close or
// failed attempt, until stopped. Frames go out with the opcode chosen by set_format.
//
// Threads: the owner calls start, stop and the setters; any thread may send and get_format.
// on_close tells that a connection that opened has ended; on_fail that an attempt ended before
// it opened (no send went through it). The callbacks run on the client's thread: on_open,
// on_close and on_fail without the lock, on_message under the reader lock (it may send; it must
// not call start, stop or a setter).
// When stop finds the connection open it calls on_close under the writer lock (which must then
// not send either). An exception escaping a callback is logged ("util", Error). A client runs
// once: a start after stop is refused. The destructor stops it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vexo/util/rw_lock.h"

namespace vexo::protocol {
class Message;
enum Message_Verb : int;
}  // namespace vexo::protocol

namespace vexo::util {

class websocket_client : public rw_lockable {
 public:
  // Formats: the subprotocol offered.
  static constexpr std::int32_t format_protobuf = 0;
  static constexpr std::int32_t format_json = 1;
  // Frame opcodes of outgoing frames.
  static constexpr std::int32_t opcode_text = 1;
  static constexpr std::int32_t opcode_binary = 2;

  using event_callback = std::function<void()>;                       // many times
  using message_callback = std::function<void(const std::string&)>;  // once per message

  // Any callback may be empty.
  websocket_client(event_callback on_open, message_callback on_message, event_callback on_close,
                   event_callback on_fail);
  ~websocket_client() override;

  // Starts the client's thread; logs and does nothing when it runs already (or ran before).
  virtual void start();
  // Stops the event loop and joins the thread; logs and does nothing when not running.
  virtual void stop();

  // The next attempt goes to the first port of the new range.
  void set_port(std::uint16_t port);
  void set_port_range(std::uint16_t first, std::uint16_t last);
  // Before start: format_protobuf or format_json, and the opcode of outgoing frames.
  void set_format(std::int32_t format, std::int32_t frame_opcode);
  // -1 until set_format.
  std::int32_t get_format();

  // True when the frame was handed to the open connection; false when not connected or on error.
  bool send(const std::string& text);
  // The message's binary wire form.
  bool send(const vexo::protocol::Message& message);
  // A message with only verb and path, as protobuf's default JSON text.
  bool send(vexo::protocol::Message_Verb verb, const std::string& path);

 private:
  class impl;
  const std::unique_ptr<impl> impl_;
};

}  // namespace vexo::util
