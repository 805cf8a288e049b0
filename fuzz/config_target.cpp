/*
 * Runs one fuzz input through the configuration loader and returns the first broken property, or
 * an empty Error. The input becomes either a file in a temporary directory or the value of one
 * environment variable, and the loaded record is then checked for ranges and, for JSON files,
 * against a second parser. A load that fails is an accepted outcome as long as its error text is
 * well formed. The directory and the environment are shared by the whole process and reused by
 * each call, so calls must not overlap.
 */
#include "fuzz/config_target.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/config/config.h"
#include "config/config.h"
#include "config/record_fields.h"
#include "fuzz/property.h"
#include "fuzz/utf8.h"

extern char** environ;

namespace morvalen::fuzz {
namespace {

using Json = nlohmann::json;

// Every variable the service's record is read from, first names and then second names.
const std::vector<std::string>& VariableNames() {
  // The order is part of the input format, since an input byte indexes this list. There are 25
  // paths and so 50 names: index 6 is Configurator_Websocket_PongTimeout and 31 its upper-case
  // twin. The environment inputs in fuzz/deep_inputs.cpp rely on indexes 3, 6 and 12, so a path
  // inserted early would silently redirect them.
  static const std::vector<std::string> names = [] {
    const std::vector<std::string> paths = {
        "Server",
        "Server_Addr",
        "Server_Tls",
        "Websocket",
        "Websocket_WriteTimeout",
        "Websocket_ReadTimeout",
        "Websocket_PongTimeout",
        "Websocket_PingTimeout",
        "Websocket_MaxMessageSize",
        "Websocket_ReadBufferSize",
        "Websocket_WriteBufferSize",
        "Websocket_UseBinaryMessage",
        "Websocket_AllowedOrigins",
        "GRpc",
        "GRpc_ServerConfig",
        "GRpc_ServerConfig_Addr",
        "GRpc_ServerConfig_Tls",
        "GRpc_Pool",
        "GRpc_Pool_InitialCapacity",
        "GRpc_Pool_MaxCapacity",
        "GRpc_Pool_IncreaseCapacity",
        "GRpc_CallTimeout",
        "Admin",
        "Admin_Addr",
        "Admin_ShutdownTimeout",
    };
    std::vector<std::string> all;
    for (const auto& path : paths) all.push_back("Configurator_" + path);
    for (const auto& path : paths) {
      std::string upper = "CONFIGURATOR_" + path;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      all.push_back(upper);
    }
    return all;
  }();
  return names;
}

// Only `text` is folded, so `prefix` must be given in lower case. The NUL test stops the scan at
// the end of a text shorter than the prefix.
bool StartsWithFolded(const char* text, std::string_view prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text[i] == '\0' || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// The loader reads the process environment: start from one without any of its variables.
void ClearLoaderEnvironment() {
  // Names are collected first because unsetenv changes the very array that the loop walks.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (StartsWithFolded(*entry, "configurator")) {
      const std::string text = *entry;
      names.push_back(text.substr(0, text.find('=')));
    }
  }
  for (const auto& name : names) unsetenv(name.c_str());
}

// The files of the loads, removed when the process ends.
struct Files {
  // Set when the directory could not be made; the destructor then has nothing to remove.
  Error error;
  std::string dir;

  ~Files() {
    if (dir.empty() || !error.ok()) return;
    // Files come before their directories, and the root ("") comes last, because remove deletes a
    // directory only when it is empty.
    for (const char* file : {"json/config.json", "yaml/config.yaml", "toml/config.toml",
                             "env/config.json", "json", "yaml", "toml", "env", ""}) {
      remove((dir + "/" + file).c_str());
    }
  }
};

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// One directory per mode, so that no file of one mode is found as a companion of another.
const Files& TheFiles() {
  // Built on the first call and kept until exit, so the environment is cleared once, before the
  // first load.
  static const Files files = [] {
    Files f;
    ClearLoaderEnvironment();
    const char* tmp = getenv("TMPDIR");
    f.dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/morvalen-fuzz-config-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on `dir` holds the real name.
    if (mkdtemp(f.dir.data()) == nullptr) {
      f.error = Error::New("mkdtemp failed");
      return f;
    }
    for (const char* mode : {"json", "yaml", "toml", "env"}) {
      mkdir((f.dir + "/" + mode).c_str(), 0700);
    }
    WriteFile(f.dir + "/env/config.json",
              R"({"server": {"Addr": ":8080"}, "gRpc": {"Addr": "backend:9000"}})");
    return f;
  }();
  return files;
}

// Holds a failed load to its contract: a non-empty UTF-8 text without control bytes. Tab, newline
// and DEL all count as control bytes; bytes from 0x80 up pass the loop because the UTF-8 test has
// already covered them.
Error CheckErrorText(const Error& err) {
  const std::string& text = err.Text();
  if (text.empty()) return Broken("a failed load has no error text");
  if (!IsValidUtf8(text)) return Broken("load error is not UTF-8", Shown(text));
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Broken("load error holds a control byte", Shown(text));
  }
  return {};
}

Error CheckRanges(const config::Config& cfg) {
  if (cfg.Server.Addr.empty() || cfg.GRpc.Addr.empty()) return Broken("loaded without an address");
  const auto& ws = cfg.Websocket;
  if (ws.PongTimeout == 0 || ws.PingTimeout == 0 || cfg.Admin.ShutdownTimeout == 0) {
    return Broken("a zero timeout was not defaulted");
  }
  if (ws.MaxMessageSize == 0 || ws.ReadBufferSize == 0 || ws.WriteBufferSize == 0) {
    return Broken("a zero size was not defaulted");
  }
  return {};
}

// Key comparison of the JSON reader: letter case aside, with the two non-ASCII letters that fold
// onto ASCII ones.
std::string Fold(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // Two bytes for U+017F (long s), and below three for U+212A (Kelvin sign). The extra steps of
    // `i` skip the rest of the sequence, so "\xC5\xBF" followed by "erver" folds to "server". Near
    // the end of the key, compare clips its range, so a cut sequence simply does not match.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      ++i;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
  }
  return out;
}

// The document, unless an object in it repeats a key (the reader merges repeated keys, the
// library keeps the last) or the library refuses it.
std::optional<Json> ParseUnambiguous(std::string_view text) {
  // One set of folded keys per object still open, innermost last. A key event occurs only inside
  // an object, so back() exists there. Sibling objects get separate sets and may share keys, while
  // {"Addr":1,"addr":2} counts as a repeat.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end) open.pop_back();
    if (event == Json::parse_event_t::key &&
        !open.back().insert(Fold(parsed.get<std::string>())).second) {
      repeated = true;
    }
    return true;
  };
  try {
    Json json = Json::parse(text, watch);
    if (repeated) return std::nullopt;
    return json;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Finds a member by folded key. A null value counts as absent, so the caller then expects the
// default. The pointer leads into `object` and lives no longer than it does.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& item : object.items()) {
    if (Fold(item.key()) == Fold(key) && !item.value().is_null()) return &item.value();
  }
  return nullptr;
}

// Compares a field only where the JSON value has the expected type; a value of another type is
// left unjudged. An ambiguous or refused document passes without comparison.
Error CheckAgainstJson(std::string_view text, const config::Config& cfg) {
  const std::optional<Json> json = ParseUnambiguous(text);
  if (!json) return {};
  if (!json->is_object()) return Broken("loaded a file that is not an object");
  const Json* server = Member(*json, "server");
  const Json* grpc = Member(*json, "gRpc");
  const Json* ws = Member(*json, "websocket");
  const Json* addr = server ? Member(*server, "Addr") : nullptr;
  if (addr && addr->is_string() && addr->get<std::string>() != cfg.Server.Addr) {
    return Broken("server.Addr differs from the file");
  }
  const Json* backend = grpc ? Member(*grpc, "Addr") : nullptr;
  if (backend && backend->is_string() && backend->get<std::string>() != cfg.GRpc.Addr) {
    return Broken("gRpc.Addr differs from the file");
  }
  const Json* pong = ws ? Member(*ws, "PongTimeout") : nullptr;
  if (!pong && cfg.Websocket.PongTimeout != 60) return Broken("PongTimeout is not its default");
  if (pong && pong->is_number_unsigned()) {
    const uint64_t v = pong->get<uint64_t>();
    // Zero stands for the default: 0 must load as 60, while 15 must load as 15.
    if (cfg.Websocket.PongTimeout != (v == 0 ? 60 : v)) return Broken("PongTimeout differs");
  }
  const Json* size = ws ? Member(*ws, "MaxMessageSize") : nullptr;
  if (!size && cfg.Websocket.MaxMessageSize != 1024) return Broken("MaxMessageSize default");
  // Signed here, unlike PongTimeout: -1 must load as -1, and only 0 turns into 1024.
  if (size && size->is_number_integer()) {
    const int64_t v = size->get<int64_t>();
    if (cfg.Websocket.MaxMessageSize != (v == 0 ? 1024 : v)) return Broken("MaxMessageSize");
  }
  const Json* binary = ws ? Member(*ws, "UseBinaryMessage") : nullptr;
  if (binary && binary->is_boolean() && binary->get<bool>() != cfg.Websocket.UseBinaryMessage) {
    return Broken("UseBinaryMessage differs");
  }
  if (!binary && cfg.Websocket.UseBinaryMessage) return Broken("UseBinaryMessage set from nowhere");
  return {};
}

// Common end of all modes. An empty `json_text` skips the comparison with the JSON library, which
// suits YAML, TOML and environment loads.
Error LoadAndCheck(const std::string& file, std::string_view json_text) {
  config::Config cfg;
  const Error err = commons::config::Load(cfg, {file});
  if (!err.ok()) return CheckErrorText(err);
  if (Error broken = CheckRanges(cfg); !broken.ok()) return broken;
  return json_text.empty() ? Error{} : CheckAgainstJson(json_text, cfg);
}

Error CheckEnvironmentValue(const Files& files, std::string_view input) {
  if (input.empty()) return {};
  const auto& names = VariableNames();
  // The cast keeps bytes from 0x80 up from becoming negative indexes.
  const std::string& name = names[static_cast<uint8_t>(input[0]) % names.size()];
  std::string value(input.substr(1));
  value.resize(std::strlen(value.c_str()));  // the environment holds C strings
  setenv(name.c_str(), value.c_str(), 1);
  // No JSON text is passed, because the variable may rightly override what the file says. The
  // result is held until the variable is unset, so the next input starts from a clean environment.
  Error broken = LoadAndCheck(files.dir + "/env/config.json", {});
  unsetenv(name.c_str());
  return broken;
}

}  // namespace

Error CheckConfig(std::string_view input) {
  const Files& files = TheFiles();
  if (!files.error.ok()) return files.error;
  if (input.empty()) return {};
  // The digits '0' to '3' are 0x30 to 0x33 and map to modes 0 to 3, which lets seeds begin with a
  // readable digit.
  const int mode = static_cast<uint8_t>(input[0]) % 4;
  const std::string_view rest = input.substr(1);
  if (mode == 3) return CheckEnvironmentValue(files, rest);
  static const char* const kNames[] = {"json/config.json", "yaml/config.yaml", "toml/config.toml"};
  const std::string path = files.dir + "/" + kNames[mode];
  WriteFile(path, rest);
  return LoadAndCheck(path, mode == 0 ? rest : std::string_view());
}

}  // namespace morvalen::fuzz
