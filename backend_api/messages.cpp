/*
 * Packs a message's file descriptor as gzipped bytes, and reads fields through pointers that may
 * be null. Descriptor serializes the descriptor of the whole file, compresses it in memory and
 * adds the message's index. For null, the getters that return references answer with static empty
 * values, so those references outlive the call; a reference into a real message is tied to that
 * message's lifetime.
 */
#include "backend_api/messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace morvalen::server_grpc {
namespace {

const std::string& empty() {
  static const std::string kEmpty;
  return kEmpty;
}

std::string gzip(const std::string& data) {
  std::string out;
  google::protobuf::io::StringOutputStream sink(&out);
  google::protobuf::io::GzipOutputStream::Options options;
  options.format = google::protobuf::io::GzipOutputStream::GZIP;
  google::protobuf::io::GzipOutputStream zipped(&sink, options);
  {
    // The coded stream works in a buffer borrowed from the gzip stream and gives the unused part
    // back in its destructor, so its scope must end before Close.
    google::protobuf::io::CodedOutputStream coded(&zipped);
    coded.WriteRaw(data.data(), static_cast<int>(data.size()));
  }
  // Close flushes the compressor and writes the gzip trailer; out is incomplete until then.
  zipped.Close();
  return out;
}

}  // namespace

MessageDescriptor Descriptor(const google::protobuf::Message& message) {
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  google::protobuf::FileDescriptorProto file;
  d->file()->CopyTo(&file);
  return MessageDescriptor{gzip(file.SerializeAsString()), {d->index()}};
}

std::string String(const google::protobuf::Message* message) {
  return message ? message->ShortDebugString() : std::string();
}

const std::string& GetTarget(const ServerInput* in) { return in ? in->target() : empty(); }
const std::string& GetMethod(const ServerInput* in) { return in ? in->method() : empty(); }
const google::protobuf::RepeatedPtrField<std::string>& GetParams(const ServerInput* in) {
  static const google::protobuf::RepeatedPtrField<std::string> kNone;
  return in ? in->params() : kNone;
}
const std::string& GetType(const ServerParam* p) { return p ? p->type() : empty(); }
const std::string& GetData(const ServerParam* p) { return p ? p->data() : empty(); }
bool GetIsCollection(const ServerParam* p) { return p && p->iscollection(); }
const std::string& GetResult(const ServerOutput* out) { return out ? out->result() : empty(); }

}  // namespace morvalen::server_grpc
