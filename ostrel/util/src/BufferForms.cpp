#include "ostrel/util/BufferForms.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "ostrel/util/Base64.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {

namespace {

// The text forms' Base64 layout.
constexpr std::size_t LINE_LENGTH = 64;

const char* EndiannessName(Endianness endianness) {
  switch (endianness) {
    case LittleEndian: return "LittleEndian";
    case BigEndian: return "BigEndian";
    default: return "UnknownEndian";
  }
}

Endianness EndiannessFromName(const std::string& name) {
  if (name == "LittleEndian") return LittleEndian;
  if (name == "BigEndian") return BigEndian;
  return UnknownEndian;
}

// What a form says of a buffer before its contents.
struct FormHeader {
  Endianness endianness = UnknownEndian;
  ui64 length = 0;
  ui64 readOffset = 0;
  ui64 writeOffset = 0;
  std::string allocatorName;

  // Offsets that break the buffer's invariant would let later reads and writes leave the
  // block, so such a form is refused before anything changes.
  void CheckOffsets() const {
    if (readOffset > writeOffset || writeOffset > length) {
      OSTREL_UTIL_THROW_MESSAGE("Invalid buffer offsets: %llu, %llu, %llu.",
                                static_cast<unsigned long long>(readOffset),
                                static_cast<unsigned long long>(writeOffset),
                                static_cast<unsigned long long>(length));
    }
  }

  // The allocator named (the default one when it is not registered).
  Allocator* NamedAllocator() const {
    Allocator* allocator = Allocator::Get(allocatorName);
    return allocator != nullptr ? allocator : &DefaultAllocator::Instance();
  }

  // Resizes the target with the allocator named.
  void ResizeTarget(Buffer& buffer) const { buffer.Resize(length, NamedAllocator()); }

  // The byte order and offsets, set once the contents are in.
  void Finish(Buffer& buffer) const {
    buffer.endianness = endianness;
    buffer.readOffset = readOffset;
    buffer.writeOffset = writeOffset;
  }

  // Reads a text form's Base64 contents into the target; the text is checked against the
  // length before the target grows.
  void ReadText(Buffer& buffer, const std::string& text) const {
    CheckOffsets();
    if (length != 0) {
      if (text.empty()) {
        OSTREL_UTIL_THROW_MESSAGE("Empty encoded buffer, expecting length %zu",
                                  static_cast<std::size_t>(length));
      }
      const std::size_t decoded = Base64::GetDecodedLength(text.data(), text.size());
      if (decoded != length) {
        OSTREL_UTIL_THROW_MESSAGE(
            "Base64::Decode (node.text ().get (), %zu, buffer.data) == %zu, expecting %zu",
            text.size(), decoded, static_cast<std::size_t>(length));
      }
    }
    ResizeTarget(buffer);
    if (length != 0) Base64::Decode(text.data(), text.size(), buffer.data, buffer.length);
    Finish(buffer);
  }
};

// The whole block as Base64 text in 64-column lines.
std::string EncodeContents(const Buffer& buffer) {
  return Base64::Encode(buffer.data, buffer.length, LINE_LENGTH, 0).ToString();
}

}  // namespace

Serializer& operator<<(Serializer& serializer, const Buffer& buffer) {
  serializer << buffer.endianness << SizeT(buffer.length) << SizeT(buffer.readOffset)
             << SizeT(buffer.writeOffset)
             << std::string(buffer.allocator->GetSerializedName());
  if (buffer.length != 0) {
    const std::size_t written = serializer.Write(buffer.data, buffer.length);
    if (written != buffer.length) {
      OSTREL_UTIL_THROW_MESSAGE("serializer.Write (buffer.data, %zu) == %zu", buffer.length,
                                written);
    }
  }
  return serializer;
}

Serializer& operator>>(Serializer& serializer, Buffer& buffer) {
  FormHeader header;
  SizeT length;
  SizeT readOffset;
  SizeT writeOffset;
  serializer >> header.endianness >> length >> readOffset >> writeOffset >> header.allocatorName;
  header.length = length;
  header.readOffset = readOffset;
  header.writeOffset = writeOffset;
  header.CheckOffsets();
  // A length the stream cannot hold fails as the short read would, before the block grows.
  const std::size_t unread = serializer.GetUnreadCount();
  if (header.length > Serializer::MAX_READ_COUNT ||
      (unread != Serializer::UNKNOWN_COUNT && header.length > unread)) {
    OSTREL_UTIL_THROW_MESSAGE("serializer.Read (buffer.data, %zu) == %zu",
                              static_cast<std::size_t>(header.length), std::size_t{0});
  }
  // The block is read aside, so a failed read leaves the target as it was; from a stream that
  // cannot tell its size it grows in doubling steps as bytes arrive, so a forged length costs
  // no more memory than the bytes that came.
  const std::size_t count = static_cast<std::size_t>(header.length);
  Allocator* const allocator = header.NamedAllocator();
  Buffer block(header.endianness, 0, 0, 0, allocator);
  std::size_t step = unread == Serializer::UNKNOWN_COUNT ? Serializer::FIRST_READ_STEP : count;
  for (std::size_t done = 0; done < count; step *= 2) {
    const std::size_t next = done + std::min(step, count - done);
    block.Resize(next, allocator);
    const std::size_t read = serializer.Read(block.data + done, next - done);
    if (read != next - done) {
      OSTREL_UTIL_THROW_MESSAGE("serializer.Read (buffer.data, %zu) == %zu", count, done + read);
    }
    done = next;
  }
  header.ResizeTarget(buffer);
  if (count != 0) std::memcpy(buffer.data, block.data, count);
  header.Finish(buffer);
  return serializer;
}

pugi::xml_node& operator<<(pugi::xml_node& node, const Buffer& buffer) {
  node.append_attribute("Endianness") = EndiannessName(buffer.endianness);
  node.append_attribute("Length") = ui64Tostring(buffer.length).c_str();
  node.append_attribute("ReadOffset") = ui64Tostring(buffer.readOffset).c_str();
  node.append_attribute("WriteOffset") = ui64Tostring(buffer.writeOffset).c_str();
  node.append_attribute("Allocator") = XMLEncode(buffer.allocator->GetSerializedName()).c_str();
  if (buffer.length != 0) node.text().set(EncodeContents(buffer).c_str());
  return node;
}

const pugi::xml_node& operator>>(const pugi::xml_node& node, Buffer& buffer) {
  FormHeader header;
  header.endianness = EndiannessFromName(node.attribute("Endianness").value());
  header.length = stringToui64(node.attribute("Length").value());
  header.readOffset = stringToui64(node.attribute("ReadOffset").value());
  header.writeOffset = stringToui64(node.attribute("WriteOffset").value());
  header.allocatorName = node.attribute("Allocator").value();
  header.ReadText(buffer, node.text().get());
  return node;
}

JSON::Object& operator<<(JSON::Object& object, const Buffer& buffer) {
  object.Add("Endianness", std::string(EndiannessName(buffer.endianness)));
  object.Add("Length", static_cast<ui64>(buffer.length));
  object.Add("ReadOffset", static_cast<ui64>(buffer.readOffset));
  object.Add("WriteOffset", static_cast<ui64>(buffer.writeOffset));
  object.Add("Allocator", std::string(buffer.allocator->GetSerializedName()));
  if (buffer.length != 0) {
    object.Add("Contents",
               JSON::Value::SharedPtr(new JSON::Array(EncodeContents(buffer), "\n", 1)));
  }
  return object;
}

const JSON::Object& operator>>(const JSON::Object& object, Buffer& buffer) {
  FormHeader header;
  header.endianness = EndiannessFromName(GetMember<JSON::String>(object, "Endianness")->value);
  header.length = GetMember<JSON::Number>(object, "Length")->To<ui64>();
  header.readOffset = GetMember<JSON::Number>(object, "ReadOffset")->To<ui64>();
  header.writeOffset = GetMember<JSON::Number>(object, "WriteOffset")->To<ui64>();
  header.allocatorName = GetMember<JSON::String>(object, "Allocator")->value;
  header.ReadText(buffer, GetMember<JSON::Array>(object, "Contents")->ToString("\n", 1));
  return object;
}

}  // namespace util
}  // namespace ostrel
