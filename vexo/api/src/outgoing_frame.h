#pragma once
// A message to a client as the frame the WebSocket library writes, made on the thread that sends
// it so that the I/O thread only queues it. The payload is moved in, not copied again, and a text
// payload is checked as the library checks it: all-ASCII text (the API's JSON) a word at a time,
// the rest by the library's own validator. Text that is not UTF-8 is left unprepared, for the
// library to refuse as it always has. Any thread.

#include <string>

#include "klogger.h"

namespace vexo::api {

websocketpp::config::api_config::message_type::ptr outgoing_frame(std::string payload,
                                                                   websocketpp::frame::opcode::value opcode);

}  // namespace vexo::api
