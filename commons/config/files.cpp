/*
 * Tells a missing file from a path that holds something other than a regular file, and reads a
 * file block by block into a string, with failures returned as errors that name the path.
 */
#include "commons/config/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvalen::commons::config {

namespace {

// Takes the errno value as an argument, so the string building here cannot change it before
// strerror.
Error SystemError(const char* step, const std::string& path, int code) {
  return Error::New(std::string(step) + " " + path + ": " + std::strerror(code));
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "an unknown kind of file";
}

}  // namespace

Result<bool> FindRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  return Error::New(path + " is " + KindOf(info.st_mode) + ", not a regular file");
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string content;
  char buffer[64 * 1024];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the call before any data arrived, so retrying loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SystemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so content never exceeds the limit: sixteen full 65536-byte blocks
    // reach exactly 1048576 and pass, one byte more is refused.
    if (content.size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      err = Error::New("read " + path + ": larger than " + std::to_string(kMaxConfigFileSize) +
                       " bytes");
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!err.ok()) return err;
  return content;
}

}  // namespace morvalen::commons::config
