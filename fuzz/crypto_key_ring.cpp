// Stored key rings from outside (files and documents), in the forms of serializable_forms.h: a
// ring with any nesting of sub-rings and items of any registered type. What reads must write
// back in every form: every input ends in that or in an Exception.

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>

#include "ostrel/crypto/KeyRing.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "serializable_forms.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const util::Serializable::SharedPtr object = ReadAndWriteBack(data, size);
    if (!object) return 0;
    if (const auto* ring = dynamic_cast<const crypto::KeyRing*>(object.Get())) {
      util::JSON::Object json;
      json << *ring;
      pugi::xml_document document;
      pugi::xml_node node = document.append_child("KeyRing");
      node << *ring;
    }
  } catch (const util::Exception&) {
  }
  return 0;
}
