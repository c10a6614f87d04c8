#pragma once
// A message to a client as the frame the WebSocket library writes, made on the thread that sends
// it so that the I/O thread only queues it. The payload is moved in, not copied again, and a text
// payload is checked as the library checks it: all-ASCII text (the API's JSON) a word at a time,
// the rest by the library's own validator. Text that is not UTF-8 is left unprepared, for the
// library to refuse as it always has. Any thread.
//
// A frame made with an account counts there what it costs in memory from its making until it is
// freed: its own block, its payload's buffer (shrunk to the payload) and what the library keeps of
// it. The library frees a frame once it is written, or with its connection, so the account holds
// what is handed towards a client and not yet written, whether it waits in the library's queue or
// in the write under way. on_freed, when given, runs then, once, on the thread that frees the
// frame.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "klogger.h"

namespace vexo::api {

using unsent_account = std::atomic<std::size_t>;

websocketpp::config::api_config::message_type::ptr outgoing_frame(
    std::string payload, websocketpp::frame::opcode::value opcode,
    std::shared_ptr<unsent_account> account = nullptr, std::function<void()> on_freed = {});

}  // namespace vexo::api
