#pragma once
// Payloads a hostile client may send through a route whose payload type is the envelope itself:
// a chain of envelopes, each the payload of the one before, and an envelope whose payload's value
// does not read (an audio type's field cut short, which the protocol library's JSON writer never
// stops writing); and a chain of messages of one type nesting itself. Built as bytes around the
// innermost level: packing level by level would copy the whole tail at every level. Any thread.

#include <cstddef>
#include <string>

namespace vexo::api::test {

constexpr char envelope_type_url[] = "type.googleapis.com/vexo.protocol.Message";

// The binary form of levels envelopes (path "/level"), each holding the next as its payload; the
// innermost holds a StringList of one value.
std::string envelope_chain(std::size_t levels, const std::string& value);

// The binary form of an envelope whose payload is an audio equalizer of 33 bytes that do not
// read: a list of numbers claiming one byte more than there is.
std::string envelope_of_unreadable_audio();

// The binary form of levels integration parameters (vexo.protocol.integrations.Integration.
// Action.Parameter), each the only parameter of the one before, the innermost's id being id.
std::string parameter_chain(std::size_t levels, const std::string& id);

}  // namespace vexo::api::test
