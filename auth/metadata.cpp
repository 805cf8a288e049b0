/*
 * Builds the list of name and value pairs that the backend receives, from a token's claims, the
 * handshake's headers and the peer's address. Configured header names are expected to have passed
 * CheckForwardHeaderName, since BuildMetadata does not check them again. Values are joined and
 * extended as raw text and go through PercentEncodeValue just before they are appended.
 * AddIdentity adds to a list that already exists.
 */
#include "auth/metadata.h"

#include <array>

#include "commons/ascii.h"

namespace morvalen::auth {
namespace {

// Every line of the header, joined as HTTP joins repeated fields; empty when absent.
std::string joinedHeader(const http::Request& request, std::string_view lower_name) {
  std::string out;
  for (const auto& field : request.base()) {
    if (!ascii::EqualsIgnoreCase(field.name_string(), lower_name)) continue;
    // The separator depends on the text so far, so an empty first line followed by "b" gives "b",
    // not ", b".
    if (!out.empty()) out += ", ";
    out.append(field.value());
  }
  return out;
}

std::string claimText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Compact output; the replace handler puts U+FFFD for invalid UTF-8, where the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Error CheckMetadataKey(std::string_view name) {
  if (name.empty()) return Error::New("is empty");
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return Error::New("is not a valid lower-case metadata key");
  }
  return {};
}

Error CheckForwardHeaderName(std::string_view name) {
  // Runs first, so the exact comparisons below meet only lower-case names, and ':' is already
  // refused.
  if (Error err = CheckMetadataKey(name); !err.ok()) return err;
  auto refuse = [](const char* why) { return Error::New(why); };
  constexpr std::array<std::string_view, 4> kReserved = {"te", "content-type", "host",
                                                         "connection"};
  for (std::string_view reserved : kReserved) {
    if (name == reserved) return refuse("is reserved by gRPC");
  }
  if (name.starts_with("grpc-") || name.ends_with("-bin")) return refuse("is reserved by gRPC");
  if (name.starts_with("x-morvalen-")) return refuse("is reserved for the gateway's identity");
  return {};
}

std::string PercentEncodeValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Where char is signed, byte 0xC3 would be negative and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    // '%' is encoded too, so a decoder can tell a literal one from an escape. Byte 0xC3 becomes
    // %C3: its high half is 12, 'C', its low half 3.
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

CallMetadata BuildMetadata(const ForwardRules& rules, const http::ServerRequest& request,
                           const nlohmann::json* claims) {
  CallMetadata out;
  if (claims != nullptr) {
    if (auto sub = claims->find("sub"); sub != claims->end()) {
      out.emplace_back("x-morvalen-subject", PercentEncodeValue(claimText(*sub)));
    }
    for (const std::string& name : rules.claims) {
      // Looked up by its exact spelling; only the key that is sent gets lower-cased.
      auto it = claims->find(name);
      if (it == claims->end()) continue;
      out.emplace_back("x-morvalen-claim-" + ascii::ToLower(name),
                       PercentEncodeValue(claimText(*it)));
    }
  }
  for (const std::string& name : rules.headers) {
    if (rules.client_address && name == "x-forwarded-for") continue;  // appended below
    std::string value = joinedHeader(request.message, name);
    if (value.empty()) continue;
    if (name == "user-agent") value.append(" ").append(server_grpc::kUserAgent);
    out.emplace_back(name, PercentEncodeValue(value));
  }
  if (rules.client_address) {
    std::string value = joinedHeader(request.message, "x-forwarded-for");
    if (!value.empty()) value += ", ";
    // Goes last, after whatever the handshake itself wrote.
    value += request.remote.address().to_string();
    out.emplace_back("x-forwarded-for", PercentEncodeValue(value));
  }
  return out;
}

void AddIdentity(CallMetadata& metadata, std::string_view identity) {
  metadata.emplace_back("x-morvalen-identity", PercentEncodeValue(identity));
}

}  // namespace morvalen::auth
