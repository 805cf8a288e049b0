// What the loader reads of its own process: environment variables and the program's path.
//
// Thread-safety: call SetProgramPath before other threads start; the rest only reads.
#pragma once

#include <optional>
#include <string>

namespace morvalen::commons::config {

// The variable's value when it is set and not empty.
std::optional<std::string> LookupEnv(const std::string& name);

// The program's path is its first command-line argument. main may pass argv[0] here; until then
// it is read from /proc/self/cmdline, and is empty when the program has no arguments at all.
void SetProgramPath(std::string path);
std::string GetProgramPath();

}  // namespace morvalen::commons::config
