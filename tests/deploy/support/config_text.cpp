/*
 * Loads a configuration file into a record and flattens that record to text; a load error is
 * returned in place of the text, so a partly filled record is never printed.
 */
#include "tests/deploy/support/config_text.h"

#include <sstream>

#include "commons/config/config.h"
#include "config/record_fields.h"

namespace morvalen::testing {

std::string ConfigText(const config::Config& c) {
  std::ostringstream out;
  const config::WebsocketConfig& w = c.Websocket;
  // Tests search for a value with the space after it: "Server.Addr=:8080 " would not match
  // ":80801". The int braces print even a char-sized number as digits and reject a type that could
  // narrow.
  out << "Server.Addr=" << c.Server.Addr << " Server.Tls=" << c.Server.Tls
      << " Websocket.WriteTimeout=" << int{w.WriteTimeout}
      << " Websocket.ReadTimeout=" << int{w.ReadTimeout}
      << " Websocket.PongTimeout=" << int{w.PongTimeout}
      << " Websocket.PingTimeout=" << int{w.PingTimeout}
      << " Websocket.MaxMessageSize=" << w.MaxMessageSize
      << " Websocket.ReadBufferSize=" << w.ReadBufferSize
      << " Websocket.WriteBufferSize=" << w.WriteBufferSize
      << " Websocket.UseBinaryMessage=" << w.UseBinaryMessage << " Websocket.AllowedOrigins=[";
  // Each origin ends in a semicolon, so a and b give [a;b;] and an empty list gives [].
  for (const std::string& origin : w.AllowedOrigins) out << origin << ";";
  out << "] GRpc.Addr=" << c.GRpc.Addr << " GRpc.Tls=" << c.GRpc.Tls
      << " GRpc.Pool.InitialCapacity=" << int{c.GRpc.Pool.InitialCapacity}
      << " GRpc.Pool.MaxCapacity=" << int{c.GRpc.Pool.MaxCapacity}
      << " GRpc.Pool.IncreaseCapacity=" << int{c.GRpc.Pool.IncreaseCapacity}
      << " GRpc.CallTimeout=" << int{c.GRpc.CallTimeout} << " Admin.Addr=" << c.Admin.Addr
      << " Admin.ShutdownTimeout=" << int{c.Admin.ShutdownTimeout};
  return out.str();
}

Result<std::string> LoadConfigText(const std::string& file) {
  config::Config record;
  if (Error e = commons::config::Load(record, {file}); !e.ok()) return e;
  return ConfigText(record);
}

}  // namespace morvalen::testing
