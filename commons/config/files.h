// The file system as the loader uses it: whether a configuration file is there, and its content.
#pragma once

#include <cstddef>
#include <string>

#include "commons/error.h"

namespace morvalen::commons::config {

// Configuration files are small; a larger one is refused rather than read, since the YAML reader
// alone would need some hundred times its size in memory.
constexpr size_t kMaxConfigFileSize = size_t{1} << 20;

// True when `path` names an existing regular file, following symbolic links. Directories, devices,
// pipes, sockets and paths that cannot be examined do not count.
bool IsRegularFile(const std::string& path);

// The whole file; the error names the path and the failing step.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace morvalen::commons::config
