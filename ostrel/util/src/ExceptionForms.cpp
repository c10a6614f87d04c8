/*
 * Writes exceptions and reads them back in three forms: binary through Serializer, XML attributes
 * and child nodes, and JSON objects. Each form carries the error code, the message and the
 * locations in order, because the first location is the throwing place. A writer and its reader
 * must agree on names or field order, and SerializedSize must follow the binary writer. The
 * exception readers gather locations in a local list and then replace the old ones.
 */
#include "ostrel/util/ExceptionForms.h"

#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/Serializer.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

// Text is URL-encoded here and decoded in ReadDecoded, so both must be used for the same
// attributes; ErrorCode and Line bypass them as plain numbers.
void AppendEncoded(pugi::xml_node& node, const char* name, const std::string& text) {
  node.append_attribute(name).set_value(URLEncode(text).c_str());
}

// A missing attribute reads as an empty string in pugixml, so the lookup itself reports no error
// and URLDecode gets an empty text.
std::string ReadDecoded(const pugi::xml_node& node, const char* name) {
  return URLDecode(node.attribute(name).value());
}

}  // namespace

// The binary form holds no field names: operator>> must read these four in the same order.
Serializer& operator<<(Serializer& serializer, const Exception::Location& location) {
  return serializer << location.file << location.function << location.line
                    << location.buildTime;
}

Serializer& operator>>(Serializer& serializer, Exception::Location& location) {
  return serializer >> location.file >> location.function >> location.line >>
         location.buildTime;
}

Serializer& operator<<(Serializer& serializer, const Exception& exception) {
  serializer << exception.errorCode << exception.message << SizeT(exception.location.size());
  for (const Exception::Location& location : exception.location) serializer << location;
  return serializer;
}

// Code and message are overwritten as they are read, the locations only at the end: if a read
// throws in between, the exception keeps its old locations beside new values.
Serializer& operator>>(Serializer& serializer, Exception& exception) {
  SizeT count;
  serializer >> exception.errorCode >> exception.message >> count;
  // The count comes from outside: the list grows only by locations really read, never by the
  // count alone.
  std::vector<Exception::Location> locations;
  for (ui64 i = 0; i < count; ++i) {
    Exception::Location location;
    serializer >> location;
    locations.push_back(std::move(location));
  }
  exception.location = std::move(locations);
  return serializer;
}

// Adds up the same four fields the binary writer emits; a field added there must be counted here
// too.
std::size_t SerializedSize(const Exception::Location& location) {
  return Serializer::Size(location.file) + Serializer::Size(location.function) +
         Serializer::Size(location.line) + Serializer::Size(location.buildTime);
}

std::size_t SerializedSize(const Exception& exception) {
  // The count written before the locations has a size of its own, so an empty list still adds it.
  std::size_t size = Serializer::Size(exception.errorCode) + Serializer::Size(exception.message) +
                     SizeT::Size(exception.location.size());
  for (const Exception::Location& location : exception.location) {
    size += SerializedSize(location);
  }
  return size;
}

pugi::xml_node& operator<<(pugi::xml_node& node, const Exception& exception) {
  node.append_attribute("ErrorCode")
      .set_value(OSTREL_UTIL_ERROR_CODETostring(exception.errorCode).c_str());
  AppendEncoded(node, "Message", exception.message);
  // Locations become direct children of node, with no element around them; with none, only the two
  // attributes are written.
  for (const Exception::Location& location : exception.location) {
    pugi::xml_node child = node.append_child("Location");
    AppendEncoded(child, "File", location.file);
    AppendEncoded(child, "Function", location.function);
    child.append_attribute("Line").set_value(ui32Tostring(location.line).c_str());
    AppendEncoded(child, "BuildTime", location.buildTime);
  }
  return node;
}

const pugi::xml_node& operator>>(const pugi::xml_node& node, Exception& exception) {
  exception.errorCode = stringToOSTREL_UTIL_ERROR_CODE(node.attribute("ErrorCode").value());
  exception.message = ReadDecoded(node, "Message");
  // Replaced, not appended to, as the binary and JSON readers do: reading into a used
  // exception must not duplicate its locations.
  std::vector<Exception::Location> locations;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // Comments, text and elements of other names are passed over.
    if (child.type() != pugi::node_element || std::string(child.name()) != "Location") continue;
    locations.emplace_back(ReadDecoded(child, "File"), ReadDecoded(child, "Function"),
                           stringToui32(child.attribute("Line").value(), nullptr, 10),
                           ReadDecoded(child, "BuildTime"));
  }
  exception.location = std::move(locations);
  return node;
}

JSON::Object& operator<<(JSON::Object& json, const Exception& exception) {
  // Goes out unsigned: -1 becomes 4294967295, and the reader's cast restores it.
  json.Add("ErrorCode", static_cast<ui32>(exception.errorCode));
  json.Add("Message", std::string(exception.what()));
  // Added even when empty, since the reader asks for this member.
  RefCounted::SharedPtr<JSON::Array> locations(new JSON::Array());
  for (const Exception::Location& location : exception.location) {
    RefCounted::SharedPtr<JSON::Object> item(new JSON::Object());
    item->Add("File", location.file);
    item->Add("Function", location.function);
    item->Add("Line", location.line);
    item->Add("BuildTime", location.buildTime);
    locations->Add(std::move(item));
  }
  json.Add("Location", std::move(locations));
  return json;
}

const JSON::Object& operator>>(const JSON::Object& json, Exception& exception) {
  const ui32 errorCode = GetMember<JSON::Number>(json, "ErrorCode")->To<ui32>();
  std::string message = GetMember<JSON::String>(json, "Message")->value;
  const RefCounted::SharedPtr<JSON::Array> items = GetMember<JSON::Array>(json, "Location");
  std::vector<Exception::Location> locations;
  for (std::size_t i = 0; i < items->values.size(); ++i) {
    const RefCounted::SharedPtr<JSON::Object> item = GetElement<JSON::Object>(*items, i);
    locations.emplace_back(GetMember<JSON::String>(*item, "File")->value,
                           GetMember<JSON::String>(*item, "Function")->value,
                           GetMember<JSON::Number>(*item, "Line")->To<ui32>(),
                           GetMember<JSON::String>(*item, "BuildTime")->value);
  }
  // Assigned only once everything is read, so a throw before this leaves the exception as it was.
  exception = Exception(static_cast<OSTREL_UTIL_ERROR_CODE>(errorCode), std::move(message),
                        std::move(locations));
  return json;
}

}  // namespace util
}  // namespace ostrel
