// Linking vexo_protocol alone registers every schema file of the system: this program names
// no generated class, so only the whole-archive link can have put the types in the pool.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

struct schema_file {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
};

const schema_file kSchemaFiles[] = {
    {"vexo/protocol/installer.proto", "vexo.protocol.installer", {}},
    {"vexo/protocol/crash_reporting.proto", "vexo.protocol.crash_reporting", {}},
    {"vexo/protocol/audio.proto", "vexo.protocol.audio", {}},
    {"vexo/protocol/microphone.proto", "vexo.protocol.microphone", {}},
    {"vexo/protocol/settings.proto", "vexo.protocol.settings", {}},
    {"vexo/protocol/updates.proto", "vexo.protocol.updates", {}},
    {"vexo/protocol/message.proto", "vexo.protocol", {"google/protobuf/any.proto"}},
    {"vexo/protocol/api.proto", "vexo.protocol.api", {}},
    {"vexo/protocol/integrations.proto", "vexo.protocol.integrations",
     {"vexo/protocol/applications.proto", "vexo/protocol/util.proto"}},
    {"vexo/protocol/manifest.proto", "vexo.protocol.manifest", {"vexo/protocol/installer.proto"}},
    {"vexo/protocol/applications.proto", "vexo.protocol.applications", {"vexo/protocol/util.proto"}},
    {"vexo/protocol/util.proto", "vexo.protocol.util", {}},
};

// Every message (nested ones and map entries included) and enum of `message`.
void collect(const Descriptor& message, std::vector<const Descriptor*>& messages,
             std::vector<const EnumDescriptor*>& enums) {
  messages.push_back(&message);
  for (int i = 0; i < message.enum_type_count(); ++i) enums.push_back(message.enum_type(i));
  for (int i = 0; i < message.nested_type_count(); ++i) collect(*message.nested_type(i), messages, enums);
}

TEST(SchemaRegistration, EveryFileIsRegisteredUnderItsImportName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& expected : kSchemaFiles) {
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = pool->FindFileByName(expected.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), expected.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, expected.imports);
  }
}

TEST(SchemaRegistration, EveryTypeResolvesByFullNameToAGeneratedClass) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& expected : kSchemaFiles) {
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = pool->FindFileByName(expected.name);
    ASSERT_NE(file, nullptr);
    std::vector<const Descriptor*> messages;
    std::vector<const EnumDescriptor*> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) collect(*file->message_type(i), messages, enums);
    EXPECT_FALSE(messages.empty());
    for (const Descriptor* type : messages) {
      EXPECT_EQ(pool->FindMessageTypeByName(type->full_name()), type) << type->full_name();
      const auto* prototype = MessageFactory::generated_factory()->GetPrototype(type);
      ASSERT_NE(prototype, nullptr) << type->full_name();
      EXPECT_EQ(prototype->GetDescriptor(), type) << type->full_name();
    }
    for (const EnumDescriptor* type : enums) {
      EXPECT_EQ(pool->FindEnumTypeByName(type->full_name()), type) << type->full_name();
    }
  }
}

}  // namespace
