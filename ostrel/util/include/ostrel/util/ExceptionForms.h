#pragma once
// The binary, XML and JSON forms of an Exception, so that a failure can be stored or carried
// with the data it concerns; a Location also has a binary form of its own. Free functions
// without state: one thread uses an exception and a stream or tree at a time.

#include <cstddef>

#include "ostrel/util/Exception.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace util {

class Serializer;
namespace JSON {
class Object;
}  // namespace JSON

// Binary: file, function (strings), line (ui32), build time (string).
Serializer& operator<<(Serializer& serializer, const Exception::Location& location);
Serializer& operator>>(Serializer& serializer, Exception::Location& location);
// Binary: code (i32), message (string), the SizeT count of locations, then each location.
// Reading puts the code and the message straight into the exception; its locations are
// replaced only once all of them were read. Fails as the serializer does.
Serializer& operator<<(Serializer& serializer, const Exception& exception);
Serializer& operator>>(Serializer& serializer, Exception& exception);

// Bytes of the binary forms.
std::size_t SerializedSize(const Exception::Location& location);
std::size_t SerializedSize(const Exception& exception);

// XML: the attributes "ErrorCode" (the code's 32 bits in unsigned decimal) and "Message"
// (URL-encoded), and one child "Location" per location with "File", "Function", "BuildTime"
// (URL-encoded) and "Line". Reading never fails: a missing attribute reads as 0 or empty;
// children of other names are skipped; the locations read replace the exception's.
pugi::xml_node& operator<<(pugi::xml_node& node, const Exception& exception);
const pugi::xml_node& operator>>(const pugi::xml_node& node, Exception& exception);

// JSON: "ErrorCode" (a ui32 number), "Message" (what ()) and "Location" (an array of objects
// with "File", "Function", "Line" and "BuildTime"). Reading replaces the exception as a whole
// and fails with the JSON model's errors, also for a location that is not an object.
JSON::Object& operator<<(JSON::Object& json, const Exception& exception);
const JSON::Object& operator>>(const JSON::Object& json, Exception& exception);

}  // namespace util
}  // namespace ostrel
