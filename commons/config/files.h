// The file system as the loader uses it: whether a configuration file is there, and its content.
#pragma once

#include <cstddef>
#include <string>

#include "commons/error.h"

namespace morvalen::commons::config {

// Configuration files are small; a larger one is refused rather than read, since the YAML reader
// alone would need some hundred times its size in memory.
constexpr size_t kMaxConfigFileSize = size_t{1} << 20;

// Whether `path` names an existing regular file, following symbolic links: true when it does,
// false when nothing is there (or the path cannot be examined), and an error naming the path when
// something else is: a directory, device, named pipe or socket. That is a mistake to report, not a
// file to do without: a container runtime makes a directory where a bind-mounted file is missing.
Result<bool> FindRegularFile(const std::string& path);

// The whole file; the error names the path and the failing step.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace morvalen::commons::config
