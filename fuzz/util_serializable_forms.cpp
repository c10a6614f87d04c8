// The foundation's stored and sent forms from outside. The first byte picks the form (binary
// from a buffer that tells its size, binary from a pipe that does not, XML, JSON) and the value
// read (a registered serializable object, a buffer, an exception, a variant); the rest is the
// form. Every input must end in a value or an Exception, with memory bounded by what arrived.

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ostrel/util/Allocator.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/BufferForms.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/ExceptionForms.h"
#include "ostrel/util/Hash.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/Serializable.h"
#include "ostrel/util/TimeSpec.h"
#include "ostrel/util/Variant.h"
#include "pipe_stream.h"

using namespace ostrel::util;

namespace {

void Register() {
  static const bool done = [] {
    StaticInitAllocators();
    Directory::Entry::StaticInit();
    Hash::StaticInit();
    RunLoop::Stats::StaticInit();
    RunLoop::Stats::Job::StaticInit();
    TimeSpec::StaticInit();
    return true;
  }();
  (void)done;
}

template <typename Source>
void ReadOne(Source& source, unsigned kind) {
  switch (kind) {
    case 0: {
      Serializable::SharedPtr object;
      source >> object;
      break;
    }
    case 1: {
      Buffer buffer;
      source >> buffer;
      break;
    }
    default: {
      Exception exception(0, std::string(), {});
      source >> exception;
      break;
    }
  }
}

void ReadBinary(Serializer& serializer, unsigned kind) {
  if (kind == 3) {
    Variant variant;
    serializer >> variant;
    return;
  }
  ReadOne(serializer, kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Register();
  const unsigned form = data[0] & 3;
  const unsigned kind = (data[0] >> 2) & 3;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  try {
    switch (form) {
      case 0: {
        TenantReadBuffer view(BigEndian, body, length);
        ReadBinary(view, kind);
        break;
      }
      case 1: {
        PipeStream pipe(body, length, 1 + (data[0] >> 4) * 97);
        ReadBinary(pipe, kind);
        break;
      }
      case 2: {
        pugi::xml_document document;
        if (!document.load_buffer(body, length)) break;
        const pugi::xml_node node = document.first_child();
        if (kind == 3) {
          Variant variant;
          variant.Parse(node);
        } else {
          ReadOne(node, kind);
        }
        break;
      }
      default: {
        const JSON::Value::SharedPtr value =
            JSON::ParseValue(std::string(reinterpret_cast<const char*>(body), length));
        if (!value || value->GetType() != JSON::Object::TypeName) break;
        ReadOne(static_cast<const JSON::Object&>(*value), kind % 3);
        break;
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
