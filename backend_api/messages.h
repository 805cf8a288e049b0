// The contract's message records (generated from server_grpc.proto, which has no package, so the
// generated classes live in the global namespace) under the names the service uses, and the small
// helpers that other languages' generated code would offer. Nothing in the service depends on the
// helpers.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "backend_api/server_grpc.pb.h"

namespace morvalen::server_grpc {

using ServerInput = ::ServerInput;
using ServerParam = ::ServerParam;
using ServerOutput = ::ServerOutput;

// The gzip-compressed serialized descriptor of the message's file and the message's position in
// it (0 ServerInput, 1 ServerParam, 2 ServerOutput).
struct MessageDescriptor {
  std::string gzipped_file_descriptor;
  std::vector<int> index_path;
};
MessageDescriptor Descriptor(const google::protobuf::Message& message);

// The message in the compact one-line text format; empty for an absent record.
std::string String(const google::protobuf::Message* message);

// Field getters that answer the empty value for an absent record.
const std::string& GetTarget(const ServerInput* in);
const std::string& GetMethod(const ServerInput* in);
const google::protobuf::RepeatedPtrField<std::string>& GetParams(const ServerInput* in);
const std::string& GetType(const ServerParam* p);
const std::string& GetData(const ServerParam* p);
bool GetIsCollection(const ServerParam* p);
const std::string& GetResult(const ServerOutput* out);

}  // namespace morvalen::server_grpc
