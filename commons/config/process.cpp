/*
 * Looks up environment variables and the program's path, which is the override if one was set,
 * else the first argument in /proc.
 */
#include "commons/config/process.h"

#include <cstdlib>
#include <fstream>
#include <utility>

namespace morvalen::commons::config {

namespace {

std::optional<std::string>& ProgramPathOverride() {
  static std::optional<std::string> path;
  return path;
}

std::string ReadArgv0() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments there end in NUL bytes, so this stops after the first; if the file cannot be opened,
  // the result is empty.
  std::getline(cmdline, first, '\0');
  return first;
}

}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void SetProgramPath(std::string path) { ProgramPathOverride() = std::move(path); }

std::string GetProgramPath() {
  if (const std::optional<std::string>& path = ProgramPathOverride()) return *path;
  return ReadArgv0();
}

}  // namespace morvalen::commons::config
