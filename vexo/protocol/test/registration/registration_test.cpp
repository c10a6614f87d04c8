// Linking vexo_protocol alone registers every schema file of the system: this program names
// none of the schema's generated classes, so only the whole-archive link can have put the
// types in the pool. The pool is compared with protoc's compile of the .proto files on disk,
// so a file left out of the build, registered under another name or built from a stale copy
// shows here.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../protoc_peer.h"
#include "../schema_check.h"

namespace vexo::protocol {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MessageFactory;
using namespace test_support;

const std::string kSchemaFolder = "vexo/protocol";

// Import names of the .proto files in the schema folder of the source tree, sorted.
std::vector<std::string> schema_files_on_disk() {
  const char* source = std::getenv("NIMBRA_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    ADD_FAILURE() << "NIMBRA_SOURCE_DIR is not set";
    return {};
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / kSchemaFolder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".proto") {
      names.push_back(kSchemaFolder + "/" + entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files as protoc compiles them from disk, with their imports, in a pool of their own.
std::unique_ptr<DescriptorPool> compile_from_disk(const std::vector<std::string>& files) {
  google::protobuf::FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromString(protoc_descriptor_set(files)));
  auto pool = std::make_unique<DescriptorPool>();
  for (const FileDescriptorProto& file : set.file()) EXPECT_NE(pool->BuildFile(file), nullptr) << file.name();
  return pool;
}

// The whole file in text form: options, types, fields, numbers and JSON names.
std::string text_of(const FileDescriptor& file) {
  FileDescriptorProto proto;
  file.CopyTo(&proto);
  // protoc's descriptor sets spell out the JSON names the generated code leaves implicit.
  file.CopyJsonNameTo(&proto);
  return proto.DebugString();
}

TEST(SchemaRegistration, EveryFileOnDiskIsRegisteredUnderItsImportNameAsDeclared) {
  const std::vector<std::string> files = schema_files_on_disk();
  ASSERT_FALSE(files.empty());
  const auto disk = compile_from_disk(files);
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const FileDescriptor* registered = DescriptorPool::generated_pool()->FindFileByName(name);
    const FileDescriptor* declared = disk->FindFileByName(name);
    ASSERT_NE(declared, nullptr);
    EXPECT_NE(registered, nullptr) << "not registered";
    if (registered != nullptr) {
      EXPECT_EQ(text_of(*registered), text_of(*declared));
    }
  }
}

TEST(SchemaRegistration, EveryDeclaredTypeResolvesToAGeneratedClass) {
  const std::vector<std::string> files = schema_files_on_disk();
  ASSERT_FALSE(files.empty());
  const auto disk = compile_from_disk(files);
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const FileDescriptor* declared = disk->FindFileByName(name);
    ASSERT_NE(declared, nullptr);
    const file_layout layout = layout_of(*declared);
    EXPECT_FALSE(layout.messages.empty());
    for (const auto& message : layout.messages) {
      const auto* type = pool->FindMessageTypeByName(message);
      EXPECT_NE(type, nullptr) << message << " is not registered";
      if (type == nullptr) continue;
      EXPECT_EQ(type->file()->name(), name) << message;
      EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(type), nullptr) << message;
    }
    for (const auto& type : layout.enums) {
      const auto* registered = pool->FindEnumTypeByName(type);
      EXPECT_NE(registered, nullptr) << type << " is not registered";
      if (registered != nullptr) {
        EXPECT_EQ(registered->file()->name(), name) << type;
      }
    }
  }
}

}  // namespace
}  // namespace vexo::protocol
