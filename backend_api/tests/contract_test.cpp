// The contract as the protocol-buffer runtime knows it: the schema the backend is built against.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "backend_api/server_grpc.pb.h"

namespace morvalen::server_grpc {
namespace {

// Reads the schema back from the descriptors compiled into the program and compares it with what
// is written out here. File options come from a copy as FileDescriptorProto, while messages and
// fields are looked up by name in the generated pool. Field numbers and types decide the bytes on
// the wire, so a change to them breaks peers built from the old schema.
TEST(BackendApiContractTest, SchemaIsTheContract) {
  ::ServerInput::descriptor();  // the generated code registers its file on first use
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("server_grpc.proto");
  ASSERT_NE(file, nullptr);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.syntax(), "proto3");
  // With no package, full names carry no prefix, which is why the lookups below use bare message
  // names.
  EXPECT_EQ(proto.package(), "");
  EXPECT_EQ(proto.dependency_size(), 0);
  EXPECT_TRUE(proto.options().java_multiple_files());
  EXPECT_TRUE(proto.options().java_generic_services());
  EXPECT_FALSE(proto.options().java_package().empty());
  EXPECT_FALSE(proto.options().go_package().empty());

  struct Field {
    std::string message, name;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated;
    std::string json;
  };
  using FD = google::protobuf::FieldDescriptor;
  // Each row is looked up by message and field name; a field added to the contract needs its own
  // row to be checked.
  std::vector<Field> fields = {
      {"ServerInput", "target", 1, FD::TYPE_STRING, false, "target"},
      {"ServerInput", "method", 2, FD::TYPE_STRING, false, "method"},
      {"ServerInput", "params", 3, FD::TYPE_STRING, true, "params"},
      {"ServerParam", "type", 1, FD::TYPE_STRING, false, "type"},
      {"ServerParam", "data", 2, FD::TYPE_STRING, false, "data"},
      {"ServerParam", "isCollection", 3, FD::TYPE_BOOL, false, "isCollection"},
      {"ServerOutput", "result", 1, FD::TYPE_STRING, false, "result"},
  };
  for (const Field& f : fields) {
    const google::protobuf::Descriptor* m =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(f.message);
    ASSERT_NE(m, nullptr) << f.message;
    EXPECT_EQ(m->full_name(), f.message);
    const FD* d = m->FindFieldByName(f.name);
    ASSERT_NE(d, nullptr) << f.name;
    EXPECT_EQ(d->number(), f.number) << f.name;
    EXPECT_EQ(d->type(), f.type) << f.name;
    EXPECT_EQ(d->is_repeated(), f.repeated) << f.name;
    // A proto3 scalar marked optional would have presence and fail here. Without presence, an
    // empty string and an unset one look the same to the receiver.
    EXPECT_FALSE(d->has_presence() && !d->is_repeated()) << f.name;  // implicit presence
    EXPECT_EQ(d->json_name(), f.json) << f.name;
  }
  EXPECT_EQ(file->message_type_count(), 3);

  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* s = file->service(0);
  // Service and method names form the gRPC request path, here /MorvalenApiServer/exec, so their
  // letter case matters.
  EXPECT_EQ(s->full_name(), "MorvalenApiServer");
  ASSERT_EQ(s->method_count(), 1);
  const google::protobuf::MethodDescriptor* exec = s->method(0);
  EXPECT_EQ(exec->name(), "exec");
  EXPECT_EQ(exec->input_type()->full_name(), "ServerInput");
  EXPECT_EQ(exec->output_type()->full_name(), "ServerOutput");
  // Neither side streams: one request gets one response.
  EXPECT_FALSE(exec->client_streaming());
  EXPECT_FALSE(exec->server_streaming());
}

}  // namespace
}  // namespace morvalen::server_grpc
