// The contract as the protocol-buffer runtime knows it, and the small generated-code helpers.
#include "backend_api/messages.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "backend_api/runtime.h"

namespace morvalen::server_grpc {
namespace {

// Checks the three messages from three sides: the compressed file description each one hands out,
// the schema registered in the runtime's generated pool, and the small getters and text helper.
// The first test inflates what Descriptor returns through gunzipFile and looks the message up by
// its index; the second walks tables of expected fields against live descriptors; the third calls
// the helpers on null and then on filled records. The tests share no state, so they can run in any
// order.
google::protobuf::FileDescriptorProto gunzipFile(const std::string& gz) {
  google::protobuf::io::ArrayInputStream raw(gz.data(), static_cast<int>(gz.size()));
  google::protobuf::io::GzipInputStream unzipped(&raw, google::protobuf::io::GzipInputStream::GZIP);
  google::protobuf::FileDescriptorProto file;
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void. On bad
  // input the test fails here, yet the caller still gets whatever was parsed.
  EXPECT_TRUE(file.ParseFromZeroCopyStream(&unzipped));
  return file;
}

TEST(BackendApiMessagesTest, DescriptorIsTheGzippedFileAndTheMessageIndex) {
  struct Case {
    const google::protobuf::Message* message;
    int index;
    std::string name;
  };
  ServerInput in;
  ServerParam param;
  ServerOutput out;
  for (const Case& c : std::vector<Case>{
           {&in, 0, "ServerInput"}, {&param, 1, "ServerParam"}, {&out, 2, "ServerOutput"}}) {
    MessageDescriptor d = Descriptor(*c.message);
    // Must stop the test when it fails, because the next two lines index bytes 0 and 1.
    ASSERT_GE(d.gzipped_file_descriptor.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(d.gzipped_file_descriptor[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(d.gzipped_file_descriptor[1]), 0x8b);
    // A top-level message has a path of one element, its position in the file: ServerParam is {1},
    // so message_type(1) below must carry its name. Reordering the messages in the schema breaks
    // this.
    EXPECT_EQ(d.index_path, std::vector<int>{c.index});
    google::protobuf::FileDescriptorProto file = gunzipFile(d.gzipped_file_descriptor);
    EXPECT_EQ(file.name(), "server_grpc.proto");
    ASSERT_GT(file.message_type_size(), c.index);
    EXPECT_EQ(file.message_type(c.index).name(), c.name);
  }
}

TEST(BackendApiMessagesTest, SchemaIsTheContract) {
  InitRuntime();
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("server_grpc.proto");
  ASSERT_NE(file, nullptr);
  // The copy makes syntax, package and options readable as plain message fields. CopyTo leaves
  // JSON names out, so those are checked on the live field descriptors further down.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.syntax(), "proto3");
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
  // Numbers and types decide the encoding on the wire, and the JSON name the key in JSON, so a
  // change to a row is a change for every peer.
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
    // The bare message name is enough for the lookup because the package is empty, as checked
    // above.
    const google::protobuf::Descriptor* m =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(f.message);
    ASSERT_NE(m, nullptr) << f.message;
    EXPECT_EQ(m->full_name(), f.message);
    const FD* d = m->FindFieldByName(f.name);
    ASSERT_NE(d, nullptr) << f.name;
    EXPECT_EQ(d->number(), f.number) << f.name;
    EXPECT_EQ(d->type(), f.type) << f.name;
    EXPECT_EQ(d->is_repeated(), f.repeated) << f.name;
    // A field marked `optional` would have presence and fail here. Without it, an unset string and
    // an empty one cannot be told apart.
    EXPECT_FALSE(d->has_presence() && !d->is_repeated()) << f.name;  // implicit presence
    EXPECT_EQ(d->json_name(), f.json) << f.name;
  }
  EXPECT_EQ(file->message_type_count(), 3);

  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* s = file->service(0);
  EXPECT_EQ(s->full_name(), "MorvalenApiServer");
  ASSERT_EQ(s->method_count(), 1);
  // With an empty package, gRPC's path for this method is /MorvalenApiServer/exec, so the
  // lower-case name is part of what both ends must agree on.
  const google::protobuf::MethodDescriptor* exec = s->method(0);
  EXPECT_EQ(exec->name(), "exec");
  EXPECT_EQ(exec->input_type()->full_name(), "ServerInput");
  EXPECT_EQ(exec->output_type()->full_name(), "ServerOutput");
  EXPECT_FALSE(exec->client_streaming());
  EXPECT_FALSE(exec->server_streaming());
}

TEST(BackendApiMessagesTest, GettersOfAbsentRecordsAnswerEmpty) {
  EXPECT_EQ(GetTarget(nullptr), "");
  EXPECT_EQ(GetMethod(nullptr), "");
  EXPECT_EQ(GetParams(nullptr).size(), 0);
  EXPECT_EQ(GetType(nullptr), "");
  EXPECT_EQ(GetData(nullptr), "");
  EXPECT_FALSE(GetIsCollection(nullptr));
  EXPECT_EQ(GetResult(nullptr), "");
  EXPECT_EQ(String(nullptr), "");

  ServerInput in;
  in.set_target("t");
  in.set_method("m");
  in.add_params("a");
  // An empty element still counts in a repeated field: the size below is 2, and the text form
  // prints it as params: "".
  in.add_params("");
  EXPECT_EQ(GetTarget(&in), "t");
  EXPECT_EQ(GetMethod(&in), "m");
  ASSERT_EQ(GetParams(&in).size(), 2);
  EXPECT_EQ(GetParams(&in)[1], "");
  ServerParam p;
  p.set_type("int");
  p.set_data("1");
  p.set_iscollection(true);
  EXPECT_EQ(GetType(&p), "int");
  EXPECT_EQ(GetData(&p), "1");
  EXPECT_TRUE(GetIsCollection(&p));
  ServerOutput out;
  out.set_result("r");
  EXPECT_EQ(GetResult(&out), "r");
  EXPECT_EQ(String(&in), "target: \"t\" method: \"m\" params: \"a\" params: \"\"");
  EXPECT_EQ(String(&out), "result: \"r\"");
  // Clearing puts result back to its empty default, which the text form leaves out, so nothing
  // remains to print.
  out.Clear();
  EXPECT_EQ(String(&out), "");
}

}  // namespace
}  // namespace morvalen::server_grpc
