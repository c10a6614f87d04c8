#pragma once
// Typed access to the members and elements of a JSON tree for the readers of JSON forms: the
// typed getters of the model, except that a node of another class throws instead of giving a
// null pointer that the reader would then follow. Pure functions: any thread may call them.

#include <cstddef>
#include <string>

#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace util {

// The first member named name as a T node; a new default T (as Object::Get gives it) when no
// member has the name; -1 "Value type %s is not %s." when the member is of another class.
template <typename T>
RefCounted::SharedPtr<T> GetMember(const JSON::Object& object, const std::string& name) {
  RefCounted::SharedPtr<T> member = object.Get<T>(name);
  if (!member) {
    for (const auto& pair : object.values) {
      if (pair.first == name) {
        OSTREL_UTIL_THROW_MESSAGE("Value type %s is not %s.", pair.second->GetType(), T::TypeName);
      }
    }
  }
  return member;
}

// The element at index as a T node; 87 when index is out of range, -1 "Value type %s is not
// %s." when the element is of another class.
template <typename T>
RefCounted::SharedPtr<T> GetElement(const JSON::Array& array, std::size_t index) {
  RefCounted::SharedPtr<T> element = array.Get<T>(index);
  if (!element) {
    OSTREL_UTIL_THROW_MESSAGE("Value type %s is not %s.", array.values[index]->GetType(),
                              T::TypeName);
  }
  return element;
}

}  // namespace util
}  // namespace ostrel
