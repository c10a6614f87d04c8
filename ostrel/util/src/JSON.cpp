/*
 * Holds the JSON value tree: type checks, the array and object containers, and narrowing of
 * numbers. A value's type is the address of its class's TypeName array, so types are compared as
 * pointers, not as text. Containers share their children by reference count, so the Add methods
 * that take a value refuse null and anything that would close a cycle. Objects keep members in
 * insertion order and accept duplicate names; lookup and removal act on the first match.
 */
#include "ostrel/util/JSON.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "NumberText.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {
namespace JSON {
namespace {

void CheckParameter(bool invalid) {
  if (invalid) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

// True when container can be reached from value: adding value to container would close a
// cycle, which no holder could ever release. Walks value's containers once each.
bool Reaches(const Value* value, const Value* container) {
  // An explicit stack keeps deep trees from exhausting the call stack. Children may be shared, so
  // without seen a node reachable by many paths would be walked once per path.
  std::vector<const Value*> pending{value};
  std::unordered_set<const Value*> seen;
  while (!pending.empty()) {
    const Value* node = pending.back();
    pending.pop_back();
    if (node == container) return true;
    if (!seen.insert(node).second) continue;
    if (node->GetType() == Array::TypeName) {
      for (const Value::SharedPtr& element : static_cast<const Array*>(node)->values) {
        pending.push_back(element.Get());
      }
    } else if (node->GetType() == Object::TypeName) {
      for (const auto& member : static_cast<const Object*>(node)->values) {
        pending.push_back(member.second.Get());
      }
    }
  }
  return false;
}

bool IsContainer(const Value& value) {
  return value.GetType() == Array::TypeName || value.GetType() == Object::TypeName;
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(Bool)
OSTREL_UTIL_IMPLEMENT_HEAP(Null)
OSTREL_UTIL_IMPLEMENT_HEAP(Number)
OSTREL_UTIL_IMPLEMENT_HEAP(String)
OSTREL_UTIL_IMPLEMENT_HEAP(Array)
OSTREL_UTIL_IMPLEMENT_HEAP(Object)

const char Bool::TypeName[] = "Bool";
const char Null::TypeName[] = "Null";
const char Number::TypeName[] = "Number";
const char String::TypeName[] = "String";
const char Array::TypeName[] = "Array";
const char Object::TypeName[] = "Object";

f32 Number::ToF32() const {
  // Going through f64 rounds twice: 1.000000059604644775390626 becomes a tie in f64 and then 1.0f,
  // while parsing the text directly gives the next f32 above 1. The text is used only while it
  // still matches the held value; signbit tells 0.0 from -0.0, which compare equal, and NaN fails
  // the comparison and is converted below.
  if (!text.empty() && value.GetType() == Variant::TypeF64) {
    const f64 parsed = ParseF64(text.c_str(), nullptr);
    const f64 held = value.To<f64>();
    if (parsed == held && std::signbit(parsed) == std::signbit(held)) {
      return ParseF32(text.c_str(), nullptr);
    }
  }
  return value.To<f32>();
}

void Value::CheckType(const char* typeName) const {
  if (GetType() != typeName) {
    OSTREL_UTIL_THROW_MESSAGE("Value type %s is not %s.", GetType(), typeName);
  }
}

// Empty pieces between separators are kept, but one after the last separator is dropped: "a,,b,"
// split at "," gives "a", "" and "b".
Array::Array(const std::string& text, const char* separator, std::size_t separatorLength) {
  CheckParameter(separator == nullptr || separatorLength == 0);
  std::size_t offset = 0;
  for (;;) {
    const std::size_t found = text.find(separator, offset, separatorLength);
    if (found == std::string::npos) break;
    values.emplace_back(new String(text.substr(offset, found - offset)));
    offset = found + separatorLength;
  }
  if (offset < text.size()) values.emplace_back(new String(text.substr(offset)));
}

void Array::Add(Value::SharedPtr value) {
  // The order matters: null is ruled out before the dereference, and scalars skip the walk because
  // they hold no children.
  CheckParameter(!value || (IsContainer(*value) && Reaches(value.Get(), this)));
  values.push_back(std::move(value));
}

void Array::CheckIndex(std::size_t index) const { CheckParameter(index >= values.size()); }

void Array::Remove(std::size_t index) {
  CheckIndex(index);
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
}

// Puts the separator after the last element too, so the splitting constructor restores the same
// strings if none contains the separator.
std::string Array::ToString(const char* separator, std::size_t separatorLength) const {
  CheckParameter(separator == nullptr || separatorLength == 0);
  std::string text;
  for (const Value::SharedPtr& element : values) {
    if (element->GetType() != String::TypeName) {
      OSTREL_UTIL_THROW_MESSAGE("Array contains non string values.");
    }
    text += static_cast<const String&>(*element).value;
    text.append(separator, separatorLength);
  }
  return text;
}

void Object::Add(const std::string& name, Value::SharedPtr value) {
  CheckParameter(name.empty() || !value || (IsContainer(*value) && Reaches(value.Get(), this)));
  values.emplace_back(name, std::move(value));
}

void Object::Add(const std::string& name, const std::string& value) {
  AddMember(name, Value::SharedPtr(new String(value)));
}

// Does no cycle check: the caller must pass a value that cannot reach this object, such as a fresh
// string.
void Object::AddMember(const std::string& name, Value::SharedPtr value) {
  CheckParameter(name.empty() || !value);
  values.emplace_back(name, std::move(value));
}

const Value* Object::Find(const std::string& name) const {
  for (const auto& member : values) {
    if (member.first == name) return member.second.Get();
  }
  return nullptr;
}

bool Object::Contains(const std::string& name) const { return Find(name) != nullptr; }

void Object::Remove(const std::string& name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->first == name) {
      // The erase invalidates the iterator, so the loop must end here; a later duplicate of the
      // name stays and becomes the one Find returns.
      values.erase(it);
      return;
    }
  }
}

}  // namespace JSON
}  // namespace util
}  // namespace ostrel
