// The checks of a loaded record that go beyond the loader's field rules.
#include <string>

#include "auth/key_set.h"
#include "auth/metadata.h"
#include "commons/ascii.h"
#include "config/config.h"

namespace morvalen::config {
namespace {

Error checkMethod(const char* field, const std::string& method) {
  if (method.empty() || method.find('.') != std::string::npos) return {};
  return Error::New(std::string("auth.") + field + ": \"" + method +
                    "\" is not a target.method name");
}

}  // namespace

Error Validate(const Config& record) {
  const WebsocketConfig& ws = record.Websocket;
  if (ws.MaxInflightBytes < 0) return Error::New("MaxInflightBytes must not be negative");
  // A message the budget could never hold would wait for ever; the options read a MaxMessageSize
  // of 0 or less as the default.
  const int64_t maxMessage = ws.MaxMessageSize > 0 ? ws.MaxMessageSize : kDefaultMaxMessageSize;
  if (ws.MaxInflightBytes > 0 && ws.MaxInflightBytes < maxMessage) {
    return Error::New("MaxInflightBytes is smaller than MaxMessageSize");
  }

  const AuthConfig& auth = record.Auth;
  if (auth.Required && auth.JwtSecret.empty() && auth.JwtPublicKeyFile.empty() &&
      auth.ConnectMethod.empty()) {
    return Error::New(
        "auth.Required needs one of auth.JwtSecret, auth.JwtPublicKeyFile, auth.ConnectMethod");
  }
  if (!auth.JwtPublicKeyFile.empty()) {
    if (auto keys = auth::LoadPublicKeys(auth.JwtPublicKeyFile); !keys.ok()) {
      return Error::New("auth.JwtPublicKeyFile: " + keys.error().Text());
    }
  }
  if (Error err = checkMethod("ConnectMethod", auth.ConnectMethod); !err.ok()) return err;
  if (Error err = checkMethod("DisconnectMethod", auth.DisconnectMethod); !err.ok()) return err;
  for (const std::string& claim : auth.ForwardClaims) {
    // Each claim becomes the header x-morvalen-claim-<name>.
    if (Error err = auth::CheckMetadataKey("x-morvalen-claim-" + ascii::ToLower(claim));
        !err.ok()) {
      return Error::New("auth.ForwardClaims: \"" + claim + "\" " + err.Text());
    }
  }
  for (const std::string& header : record.GRpc.ForwardHeaders) {
    if (Error err = auth::CheckForwardHeaderName(ascii::ToLower(header)); !err.ok()) {
      return Error::New("gRpc.ForwardHeaders: \"" + header + "\" " + err.Text());
    }
  }
  return {};
}

}  // namespace morvalen::config
