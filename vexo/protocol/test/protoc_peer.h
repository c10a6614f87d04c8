#pragma once

// Debian's protoc as the reference peer for the schema tests: encodes a text-format
// message to wire bytes (--encode) and decodes wire bytes back to text (--decode), so a test
// can compare a generated class's SerializeAsString() with what protoc makes of the same
// message; and compiles schema files to a descriptor set, so a test can compare what the
// generated code registered with the files on disk.
//
// Schema files are named as they are imported ("vexo/protocol/message.proto") and found
// with -I$NIMBRA_SOURCE_DIR -I/usr/include. A type is looked up in the file that declares
// it; a message whose google.protobuf.Any payload is written in text format as
// "[type.googleapis.com/pkg.Type] { ... }" also needs the payload's file in `extra_files`.
//
// Example:
//   std::string wire = protoc_encode(*Message::descriptor(), "verb: GET path: \"/routes\"");
//   EXPECT_EQ(wire, message.SerializeAsString());
//
// Each call runs one protoc process through temporary files (no shell); any thread may call.
// protoc_encode/protoc_decode/protoc_descriptor_set throw std::runtime_error with protoc's
// stderr when protoc fails; run_protoc returns the exit code for tests that expect protoc to refuse an input.

#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace vexo::protocol::test_support {

struct protoc_result {
  int exit_code = -1;  // protoc's exit status; -1 when it did not exit normally
  std::string out;     // stdout bytes (wire bytes for --encode, text for --decode)
  std::string err;     // stderr text
};

// Runs protoc with the include paths above, then `args`, feeding `input` on stdin.
protoc_result run_protoc(const std::vector<std::string>& args, const std::string& input);

// Text format -> wire bytes, as `type` (full name and declaring file from its descriptor).
std::string protoc_encode(const google::protobuf::Descriptor& type, const std::string& text,
                          const std::vector<std::string>& extra_files = {});

// Wire bytes -> text format, as `type`.
std::string protoc_decode(const google::protobuf::Descriptor& type, const std::string& bytes,
                          const std::vector<std::string>& extra_files = {});

// Schema files (import names) -> a serialized google.protobuf.FileDescriptorSet holding them
// and everything they import, each file after its imports.
std::string protoc_descriptor_set(const std::vector<std::string>& files);

}  // namespace vexo::protocol::test_support
