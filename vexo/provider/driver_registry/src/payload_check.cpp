/*
 * Walks a protobuf message through reflection, so that any message type can be checked without
 * code of its own. message_ok visits the fields that are set and value_ok judges one value,
 * calling message_ok again for a nested message. The walk stops at the first fault and carries its
 * text back through the shared `fault` string.
 */
#include "payload_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <vector>

namespace vexo::driver_registry {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because the two functions call each other.
bool value_ok(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int index,
              std::string& fault);

bool message_ok(const Message& message, std::string& fault) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields leaves out unset fields and empty repeated ones, so their defaults are not
  // examined.
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
    for (int index = 0; index < count; ++index) {
      // An index of -1 marks a singular field; value_ok picks the repeated or the singular getter
      // by its sign.
      if (!value_ok(message, reflection, *field, field->is_repeated() ? index : -1, fault)) return false;
    }
  }
  return true;
}

bool value_ok(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int index,
              std::string& fault) {
  const bool repeated = index >= 0;
  bool ok = true;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_FLOAT:
      ok = std::isfinite(repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                  : reflection.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      ok = std::isfinite(repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                  : reflection.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a plain number, because an open enum can carry one that its type does not name.
      // With names for 0 to 2, a 7 finds no descriptor and fails.
      const int number = repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                                  : reflection.GetEnumValue(message, &field);
      ok = field.enum_type()->FindValueByNumber(number) != nullptr;
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A nested fault is named by the nested check.
      return message_ok(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                 : reflection.GetMessage(message, &field),
                        fault);
    // Integers, booleans and strings pass unexamined.
    default:
      break;
  }
  if (!ok) fault = "Invalid value of " + field.full_name();
  return ok;
}

}  // namespace

std::string check_payload(const Message& message) {
  std::string fault;
  // The result can be dropped: each false return has set `fault`, and a passing message leaves it
  // empty.
  message_ok(message, fault);
  return fault;
}

}  // namespace vexo::driver_registry
