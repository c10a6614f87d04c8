#pragma once
// The binary, XML and JSON forms of a Buffer: its byte order, offsets, the name of its
// allocator and the whole block, read and unread bytes alike (Base64 text in the text forms).
// Readers refuse offsets that break readOffset <= writeOffset <= length and contents that
// cannot match the length before the target changes; otherwise they resize the target with the
// allocator named (the default one when that name is not registered) and set the byte order
// and offsets last. Free functions without state: one thread uses a buffer and a stream or
// tree at a time.

#include "ostrel/util/Buffer.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace util {

namespace JSON {
class Object;
}  // namespace JSON

// Binary: byte order (1 byte), length, readOffset and writeOffset (SizeT), the allocator's
// serialized name (string), then the block with one Write. A block the stream does not take
// throws -1 "serializer.Write (buffer.data, %zu) == %zu"; a length the stream cannot hold or a
// short block throws -1 "serializer.Read (buffer.data, %zu) == %zu" (length, bytes that came).
// From a stream that cannot tell its size the block is taken in growing steps, so a forged
// length costs no more memory than the bytes that arrive.
Serializer& operator<<(Serializer& serializer, const Buffer& buffer);
Serializer& operator>>(Serializer& serializer, Buffer& buffer);

// XML: the attributes "Endianness" ("LittleEndian", "BigEndian" or "UnknownEndian"),
// "Length", "ReadOffset", "WriteOffset" (decimal) and "Allocator" (XML-encoded) on the
// caller's element, and, for a block that is not empty, the Base64 text in 64-column lines as
// its text. A missing or empty text throws -1 "Empty encoded buffer, expecting length %zu"; text
// of another length -1 "Base64::Decode (node.text ().get (), %zu, buffer.data) == %zu,
// expecting %zu" (text length, decoded count, length).
pugi::xml_node& operator<<(pugi::xml_node& node, const Buffer& buffer);
const pugi::xml_node& operator>>(const pugi::xml_node& node, Buffer& buffer);

// JSON: the members "Endianness", "Length", "ReadOffset", "WriteOffset" (unsigned 64-bit
// numbers), "Allocator" and, for a block that is not empty, "Contents": the Base64 lines as an
// array of strings. Read back like the XML form, with the model's errors for members of the
// wrong kind.
JSON::Object& operator<<(JSON::Object& object, const Buffer& buffer);
const JSON::Object& operator>>(const JSON::Object& object, Buffer& buffer);

}  // namespace util
}  // namespace ostrel
