/*
 * Runs the server's request decoder and response encoder on the input and compares them with
 * separate readings: the grammar scanner, a JSON library and a small Base64 decoder. CheckProtocol
 * decodes into a sentinel request, which shows whether the decoder wrote anything, and
 * CheckDecoding judges that. The request then goes into a result response and an error response,
 * which are encoded, checked as text and read back. The first broken property is returned, and
 * later steps rely on what the earlier ones established.
 */
#include "fuzz/protocol_target.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/json_validator.h"
#include "fuzz/property.h"
#include "fuzz/utf8.h"
#include "server/protocol.h"

namespace morvalen::fuzz {
namespace {

using server::Request;
using server::Response;
using server::RpcError;
using server::RpcStatus;
using server::StatusDetail;
using Json = nlohmann::ordered_json;

// Comparing parsed documents recurses in the JSON library; keep it to shallow ones.
constexpr size_t kMaxCompareDepth = 200;

// Never produced by decoding, which turns invalid UTF-8 into U+FFFD.
Request Sentinel() {
  Request r;
  r.Protocol = "\xff";
  r.Method = "\xff";
  return r;
}

// All four fields have to be untouched, so a decoder that writes just one of them before it gives
// up on a malformed object counts as having filled the request.
bool IsSentinel(const Request& r) {
  return r.Protocol == "\xff" && r.Method == "\xff" && !r.Params && !r.ID;
}

// Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below 0x20,
// otherwise above 0x7e.
bool IsLogSafe(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Skips the same four bytes as the scanner does, so the index returned is where the scanned value
// begins.
size_t SkipWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// No whitespace between tokens, and none of the bytes that must travel escaped.
Error CheckCompactAndSafe(std::string_view out) {
  // Comes first because the loop below relies on it: in valid JSON a quote outside a string opens
  // one, and every string is closed.
  if (!IsOneJsonValue(out, StringBytes::kStrictUtf8)) return Broken("output is not valid JSON");
  if (out.find_first_of("<>&") != std::string_view::npos) return Broken("raw <, > or & in output");
  if (out.find("\xE2\x80\xA8") != std::string_view::npos ||
      out.find("\xE2\x80\xA9") != std::string_view::npos) {
    return Broken("raw U+2028 or U+2029 in output");
  }
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return Broken("whitespace between tokens in output");
    }
  }
  return {};
}

std::optional<Json> ParseShallow(std::string_view text) {
  // A failed scan has max_depth 0, so malformed text goes on to the parser and its exception gives
  // nullopt as well.
  if (ScanJsonValue(text, StringBytes::kStrictUtf8).max_depth > kMaxCompareDepth) {
    return std::nullopt;
  }
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    // Numbers beyond double range and lone surrogate escapes are valid JSON the library refuses.
    return std::nullopt;
  }
}

// Gathers four characters into 24 bits and writes three bytes, less one for each '='. "TWE=" has
// the values 19, 22 and 4 and one pad, which makes 0x4d6100 and gives the two bytes "Ma". A '='
// counts only in the last two places of the last group, and no letter may follow it.
std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const size_t d = kAlphabet.find(c);
      if (d == std::string_view::npos || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// ordered_json keeps the members in document order, so comparing this list checks their order as
// well as their names.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The ID is not looked at here; its bytes are checked later as part of the encoded response.
Error CheckDecodedTexts(const Request& request) {
  if (!IsValidUtf8(request.Protocol) || !IsValidUtf8(request.Method)) {
    return Broken("decoded text is not valid UTF-8");
  }
  if (request.Params) {
    for (const auto& param : request.Params->List()) {
      if (!IsValidUtf8(param)) return Broken("decoded param is not valid UTF-8");
    }
  }
  return {};
}

// The decoder against the grammar: only a well-formed value fills the request, only an object
// fills it, and only null among the other values is no error.
Error CheckDecoding(std::string_view input, const Request& decoded, const Error& err) {
  if (!IsLogSafe(err.Text())) return Broken("decoding error is not log-safe", Shown(err.Text()));
  const size_t start = SkipWhitespace(input);
  const JsonScan scan = ScanJsonValue(input, StringBytes::kAnyHigh);
  const bool filled = !IsSentinel(decoded);
  if (start < input.size() && input[start] == '{') {
    // Only filling is compared for objects. An error returned along with a filled request is
    // accepted here, and bytes after the object do not matter.
    if (scan.ok != filled) {
      return Broken(filled ? "decoder accepted a malformed object" : "decoder refused an object",
                    Shown(input));
    }
    return filled ? CheckDecodedTexts(decoded) : Error{};
  }
  if (filled) return Broken("a value other than an object filled the request", Shown(input));
  // The scan ignores what follows the value, so "null x" still counts as null. Empty input fails
  // the scan and therefore has to give an error.
  const bool is_null = scan.ok && input.compare(start, 4, "null") == 0;
  if (err.ok() != is_null) {
    return Broken(is_null ? "null reported an error" : "non-object reported no error",
                  Shown(input));
  }
  return {};
}

// The id as the encoder wrote it: the same response without an id, then the id member.
Result<std::string> EncodedID(const Response& response, std::string_view out) {
  Response without = response;
  without.ID.reset();
  std::string head;
  if (Error err = server::EncodeResponse(without, &head); !err.ok()) return err;
  head.pop_back();  // its closing brace
  head += ",\"id\":";
  // The length test also keeps the substr below from going under zero.
  if (out.size() < head.size() + 1 || out.compare(0, head.size(), head) != 0 || out.back() != '}') {
    return Broken("the id is not the last member after the others", Shown(out));
  }
  return std::string(out.substr(head.size(), out.size() - head.size() - 1));
}

// Decoding the encoded response gives back its protocol and id; compacting that id again changes
// nothing.
Error CheckIDRoundTrip(const Response& response, std::string_view out) {
  Request again;
  // The response is read as if it were a request; both carry "protocol" and "id" under the same
  // names.
  if (Error err = server::DecodeRequest(out, &again); !err.ok()) {
    return Broken("encoded response does not decode cleanly", err.Text());
  }
  if (again.Protocol != response.Protocol) return Broken("protocol changed through a round trip");
  if (again.ID.has_value() != response.ID.has_value()) return Broken("id appeared or vanished");
  if (!response.ID) return {};
  const Result<std::string> encoded = EncodedID(response, out);
  if (!encoded.ok()) return encoded.error();
  if (*again.ID != *encoded) return Broken("re-decoded id differs from the encoded one");
  std::string twice;
  Response echo;
  echo.ID = again.ID;
  if (Error err = server::EncodeResponse(echo, &twice); !err.ok()) {
    return Broken("compacted id does not encode", err.Text());
  }
  // The echo has an empty protocol, which is still written, so an id of 7 has to give exactly
  // {"protocol":"","id":7}.
  if (twice != "{\"protocol\":\"\",\"id\":" + *again.ID + "}") {
    return Broken("compacting the id twice changed it", Shown(*again.ID) + " -> " + Shown(twice));
  }
  return {};
}

Error CheckResultResponse(const Request& request, std::string_view input) {
  Response response;
  response.Protocol = request.Protocol;
  response.Result = std::string(input);
  response.ID = request.ID;
  std::string out = "prefix";  // encoding appends
  if (Error err = server::EncodeResponse(response, &out); !err.ok()) {
    return Broken("a decoded request does not encode", err.Text());
  }
  if (out.compare(0, 6, "prefix") != 0) return Broken("encoding overwrote what it appends to");
  const std::string_view encoded = std::string_view(out).substr(6);
  if (Error err = CheckCompactAndSafe(encoded); !err.ok()) return err;
  // Tested on the text, so it holds even when ParseShallow gives up and the comparisons below are
  // skipped.
  if (encoded.compare(0, 12, "{\"protocol\":") != 0) return Broken("protocol is not first");
  if (const auto json = ParseShallow(encoded)) {
    std::vector<std::string> want = {"protocol", "result"};
    if (request.ID) want.push_back("id");
    // Comes before the lookups below, because operator[] on a const document needs the key to
    // exist.
    if (Keys(*json) != want) return Broken("response keys differ", json->dump());
    if ((*json)["protocol"] != request.Protocol) return Broken("protocol does not read back");
    if ((*json)["result"] != ReplaceInvalidUtf8(input)) return Broken("result does not read back");
    if (request.ID) {
      // Compares parsed values, since compaction may change the text of the id.
      if (const auto original = ParseShallow(*request.ID); original && *original != (*json)["id"]) {
        return Broken("compaction changed the id's value", Shown(*request.ID));
      }
    }
  }
  return CheckIDRoundTrip(response, encoded);
}

// Takes up to eight bytes in the machine's byte order; missing ones stay zero, so empty input
// gives 0.
int64_t NumberFrom(std::string_view input) {
  uint64_t bits = 0;
  std::memcpy(&bits, input.data(), std::min(input.size(), sizeof bits));
  return static_cast<int64_t>(bits);
}

Error CheckErrorResponse(const Request& request, std::string_view input) {
  RpcStatus status;
  // Reads from the ninth byte on, so the two codes differ. The min keeps substr from throwing on
  // short input, and with eight bytes or fewer the status code is 0, the case in which it must be
  // left out.
  status.code = static_cast<int32_t>(NumberFrom(input.substr(std::min<size_t>(input.size(), 8))));
  status.message = request.Protocol;
  StatusDetail detail;
  const std::vector<std::string> params =
      request.Params ? request.Params->List() : std::vector<std::string>{};
  detail.type_url = params.empty() ? "" : params.front();
  detail.value = std::string(input);
  // The second, empty detail has to come out as {}.
  status.details = {detail, StatusDetail{}};
  const int64_t code = NumberFrom(input);
  Response response;
  // The decoded method takes the place of the protocol, so that its text passes through the
  // encoder too.
  response.Protocol = request.Method;
  response.Error = server::NewError(code, Error::New(std::string(input)), status);
  std::string out;
  if (Error err = server::EncodeResponse(response, &out); !err.ok()) {
    return Broken("an error response does not encode", err.Text());
  }
  if (Error err = CheckCompactAndSafe(out); !err.ok()) return err;
  const auto json = ParseShallow(out);
  // Here nullopt is a failure, unlike for a result response: this one nests only five levels,
  // holds no raw id, and its numbers are integers.
  if (!json) return Broken("error response does not parse", Shown(out));
  const Json& error = (*json)["error"];
  const Json& data = error["data"];
  if (Keys(*json) != std::vector<std::string>{"protocol", "error"} ||
      Keys(error) != std::vector<std::string>{"code", "message", "data"}) {
    return Broken("error response keys differ", Shown(out));
  }
  if (error["code"] != code) return Broken("error code does not read back", Shown(out));
  if (error["message"] != ReplaceInvalidUtf8(input)) return Broken("message does not read back");
  // A zero code has to be absent and any other present with its value; the message below follows
  // the same rule.
  if (data.contains("code") != (status.code != 0) ||
      (status.code != 0 && data["code"] != status.code)) {
    return Broken("status code does not read back", Shown(out));
  }
  if (data.contains("message") != !status.message.empty() ||
      (!status.message.empty() && data["message"] != status.message)) {
    return Broken("status message does not read back", Shown(out));
  }
  const Json& details = data["details"];
  if (!details.is_array() || details.size() != 2 || details[1] != Json::object()) {
    return Broken("status details do not read back", Shown(out));
  }
  if (details[0].contains("type_url") != !detail.type_url.empty()) return Broken("type_url");
  if (!input.empty()) {
    // Compared with the raw input, not with its UTF-8 replacement, because Base64 carries every
    // byte unchanged.
    const auto value = DecodeBase64(details[0]["value"].get<std::string>());
    if (!value || *value != input) return Broken("detail value does not read back as Base64");
  } else if (details[0].contains("value")) {
    return Broken("empty detail value was written");
  }
  return {};
}

}  // namespace

Error CheckProtocol(std::string_view input) {
  Request decoded = Sentinel();
  const Error err = server::DecodeRequest(input, &decoded);
  // Has to pass first: the response checks compare the decoded texts exactly, which needs them to
  // be valid UTF-8.
  if (Error broken = CheckDecoding(input, decoded, err); !broken.ok()) return broken;
  // The sentinel's \xff would not read back equal, so an unfilled request is replaced by an empty
  // one and the encoder is still exercised.
  const Request request = IsSentinel(decoded) ? Request{} : decoded;
  if (Error broken = CheckResultResponse(request, input); !broken.ok()) return broken;
  return CheckErrorResponse(request, input);
}

}  // namespace morvalen::fuzz
