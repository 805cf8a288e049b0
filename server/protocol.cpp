#include "server/protocol.h"

#include <charconv>

#include "commons/ascii.h"
#include "commons/base64.h"
#include "wire/compact.h"
#include "wire/escape.h"
#include "wire/reader.h"

namespace morvalen::server {
namespace {

using wire::Kind;
using wire::Reader;

enum class Field { kNone, kProtocol, kMethod, kParams, kID };

Field exactField(std::string_view name) {
  if (name == "method") return Field::kMethod;
  if (name == "params") return Field::kParams;
  if (name == "id") return Field::kID;
  if (name == "protocol") return Field::kProtocol;
  return Field::kNone;
}

// The field that a member's (decoded) key fills: the exact name, or else the name regardless of
// letter case. As the four names are lower case and differ under folding, both ways always pick
// the same field. Folding is ASCII's plus the two non-ASCII letters that fold to ASCII ones:
// U+017F (long s) and U+212A (Kelvin sign).
Field fieldOf(std::string_view key) {
  if (const Field exact = exactField(key); exact != Field::kNone) return exact;
  char folded[8];
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    if (n == sizeof folded) return Field::kNone;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded[n++] = ascii::Lower(static_cast<char>(c));
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded[n++] = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded[n++] = 'k';
      i += 3;
    } else {
      return Field::kNone;
    }
  }
  return exactField(std::string_view(folded, n));
}

// Walks one request object. A syntax error ends decoding at once; a member of the wrong type is
// skipped and only the first one is kept as the mismatch.
class requestDecoder {
 public:
  requestDecoder(Reader& reader, Request& request) : reader_(reader), request_(request) {}

  Error decodeObject();
  const Error& mismatch() const { return mismatch_; }

 private:
  Error decodeMember(Field field);
  Error decodeText(std::string* text, const char* path);
  Error decodeParams();
  Error decodeParam(server_grpc::WireParams& params);
  Error decodeID();
  Error skipMismatch(Kind kind, const std::string& path, const char* want);

  Reader& reader_;
  Request& request_;
  Error mismatch_;
  std::string key_;  // reused for every member
};

Error requestDecoder::decodeObject() {
  reader_.Consume('{');
  reader_.SkipWhitespace();
  if (reader_.Consume('}')) return {};
  for (;;) {
    reader_.SkipWhitespace();
    if (reader_.PeekKind() != Kind::kString) {
      return reader_.Unexpected("looking for beginning of object key string");
    }
    if (Error err = reader_.ReadString(&key_); !err.ok()) return err;
    reader_.SkipWhitespace();
    if (!reader_.Consume(':')) return reader_.Unexpected("after object key");
    reader_.SkipWhitespace();
    if (Error err = decodeMember(fieldOf(key_)); !err.ok()) return err;
    reader_.SkipWhitespace();
    if (reader_.Consume('}')) return {};
    if (!reader_.Consume(',')) return reader_.Unexpected("after object key:value pair");
  }
}

Error requestDecoder::decodeMember(Field field) {
  switch (field) {
    case Field::kProtocol:
      return decodeText(&request_.Protocol, "Request.protocol");
    case Field::kMethod:
      return decodeText(&request_.Method, "Request.method");
    case Field::kParams:
      return decodeParams();
    case Field::kID:
      return decodeID();
    case Field::kNone:
      break;
  }
  return reader_.SkipValue();
}

Error requestDecoder::skipMismatch(Kind kind, const std::string& path, const char* want) {
  if (mismatch_.ok()) {
    mismatch_ = Error::New(std::string("json: cannot decode ") + wire::KindName(kind) + " into " +
                           path + " of type " + want);
  }
  return reader_.SkipValue();
}

// A null leaves the text as it was; so does a value of another type.
Error requestDecoder::decodeText(std::string* text, const char* path) {
  const Kind kind = reader_.PeekKind();
  if (kind == Kind::kString) return reader_.ReadString(text);
  if (kind == Kind::kNull) return reader_.SkipValue();
  return skipMismatch(kind, path, "string");
}

// The bytes the array at `reader` spans, to size the params' buffer once: a message of a million
// parameters, or of one huge one, grown by doubling would hold about twice its size at its peak,
// the old block and the new one. Small arrays are not measured, as the extra pass would cost
// every request more than the regrowths do. A malformed array gets no reservation; the decoding
// pass reports what is wrong with it.
size_t arrayBytes(Reader reader) {
  constexpr size_t kMeasureFrom = 64 * 1024;  // bytes left in the message
  if (reader.Remaining() < kMeasureFrom) return 0;
  const size_t start = reader.Offset();
  if (!reader.SkipValue().ok()) return 0;
  return reader.Offset() - start;
}

// Each "params" member that is a list or null replaces what an earlier one gave.
Error requestDecoder::decodeParams() {
  const Kind kind = reader_.PeekKind();
  if (kind == Kind::kNull) {
    request_.Params.reset();
    return reader_.SkipValue();
  }
  if (kind != Kind::kArray) return skipMismatch(kind, "Request.params", "list of strings");
  // The wire form is never longer than the JSON text but for a few bytes per parameter; the
  // spare room also takes the backend request's head, so that it is made in place.
  constexpr size_t kHeadRoom = 64;
  server_grpc::WireParams params;
  if (const size_t bytes = arrayBytes(reader_); bytes > 0) params.Reserve(bytes + kHeadRoom);
  reader_.Consume('[');
  reader_.SkipWhitespace();
  if (!reader_.Consume(']')) {
    for (;;) {
      reader_.SkipWhitespace();
      if (Error err = decodeParam(params); !err.ok()) return err;
      reader_.SkipWhitespace();
      if (reader_.Consume(']')) break;
      if (!reader_.Consume(',')) return reader_.Unexpected("after array element");
    }
  }
  params.Trim();
  request_.Params = std::move(params);
  return {};
}

// An element keeps its place whatever its type: null and mismatched ones are empty strings, and
// only a mismatch is reported.
Error requestDecoder::decodeParam(server_grpc::WireParams& params) {
  const Kind kind = reader_.PeekKind();
  const size_t index = params.count();
  return params.AppendWith([&](std::string* bytes) {
    if (kind == Kind::kString) return reader_.AppendString(bytes);
    if (kind == Kind::kNull || kind == Kind::kInvalid) return reader_.SkipValue();
    return skipMismatch(kind, "Request.params[" + std::to_string(index) + "]", "string");
  });
}

Error requestDecoder::decodeID() {
  if (reader_.PeekKind() == Kind::kNull) {
    request_.ID.reset();
    return reader_.SkipValue();
  }
  const size_t start = reader_.Offset();
  if (Error err = reader_.SkipValue(); !err.ok()) return err;
  request_.ID.emplace(reader_.Since(start));
  return {};
}

void appendInt(int64_t value, std::string* out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

// Writes `,"key":` or, as the first member of an object, `"key":`.
void appendKey(std::string_view key, bool* first, std::string* out) {
  if (!*first) out->push_back(',');
  *first = false;
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void appendDetail(const StatusDetail& detail, std::string* out) {
  bool first = true;
  out->push_back('{');
  if (!detail.type_url.empty()) {
    appendKey("type_url", &first, out);
    wire::AppendString(detail.type_url, out);
  }
  if (!detail.value.empty()) {
    appendKey("value", &first, out);
    out->push_back('"');
    AppendBase64(detail.value, out);
    out->push_back('"');
  }
  out->push_back('}');
}

void appendStatus(const RpcStatus& status, std::string* out) {
  bool first = true;
  out->push_back('{');
  if (status.code != 0) {
    appendKey("code", &first, out);
    appendInt(status.code, out);
  }
  if (!status.message.empty()) {
    appendKey("message", &first, out);
    wire::AppendString(status.message, out);
  }
  if (!status.details.empty()) {
    appendKey("details", &first, out);
    out->push_back('[');
    for (size_t i = 0; i < status.details.size(); ++i) {
      if (i > 0) out->push_back(',');
      appendDetail(status.details[i], out);
    }
    out->push_back(']');
  }
  out->push_back('}');
}

void appendError(const RpcError& error, std::string* out) {
  out->append("{\"code\":");
  appendInt(error.Code, out);
  out->append(",\"message\":");
  wire::AppendString(error.Message, out);
  if (error.Data) {
    out->append(",\"data\":");
    appendStatus(*error.Data, out);
  }
  out->push_back('}');
}

}  // namespace

RpcError NewError(ErrorCode code, const morvalen::Error& err, std::optional<RpcStatus> data) {
  return RpcError{code, err.Text(), std::move(data)};
}

morvalen::Error DecodeRequest(std::string_view message, Request* out) {
  Reader reader(message);
  reader.SkipWhitespace();
  if (reader.AtEnd()) return Error::New("json: empty message");
  const Kind kind = reader.PeekKind();
  if (kind != Kind::kObject) {
    if (Error err = reader.SkipValue(); !err.ok()) return err;
    if (kind == Kind::kNull) return {};
    return Error::New(std::string("json: cannot decode ") + wire::KindName(kind) +
                      " into Request of type object");
  }
  Request request;
  requestDecoder decoder(reader, request);
  if (Error err = decoder.decodeObject(); !err.ok()) return err;
  *out = std::move(request);
  return decoder.mismatch();
}

morvalen::Error EncodeResponse(const Response& response, std::string* out) {
  const size_t start = out->size();
  out->reserve(start + 48 + response.Protocol.size() +
               (response.Result ? response.Result->size() : 0) +
               (response.Error ? response.Error->Message.size() + 64 : 0) +
               (response.ID ? response.ID->size() : 0));
  out->append("{\"protocol\":");
  wire::AppendString(response.Protocol, out);
  if (response.Result) {
    out->append(",\"result\":");
    wire::AppendString(*response.Result, out);
  }
  if (response.Error) {
    out->append(",\"error\":");
    appendError(*response.Error, out);
  }
  if (response.ID) {
    out->append(",\"id\":");
    if (Error err = wire::AppendCompact(*response.ID, out); !err.ok()) {
      out->resize(start);
      return Error::New("cannot encode the response id (" + err.Text() + ")");
    }
  }
  out->push_back('}');
  return {};
}

}  // namespace morvalen::server
