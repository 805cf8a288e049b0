/*
 * Turns the argument list into BackendOptions by splitting each argument into a flag and its text,
 * then storing the text or number in the matching option. Numbers pass through one strict parser
 * with a lower bound per flag. The first bad argument ends parsing, so the caller gets complete
 * options or one error, and a repeated flag keeps its last value.
 */
#include "examples/backend/flags.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace morvalen::examples {
namespace {

Result<int64_t> number(std::string_view flag, const std::string& text, int64_t min) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll reports overflow only through errno, hence the reset above. The end test refuses
  // trailing text such as "12ms", and the empty test is needed because "" would otherwise read as
  // 0.
  if (text.empty() || *end != '\0' || errno != 0 || v < min) {
    return Error::New("invalid value \"" + text + "\" for " + std::string(flag));
  }
  return static_cast<int64_t>(v);
}

Error apply(BackendOptions& o, std::string_view flag, const std::string& value) {
  auto set = [&](int64_t& field, int64_t min) {
    Result<int64_t> v = number(flag, value, min);
    if (v.ok()) field = *v;
    return v.error();
  };
  if (flag == "--addr") {
    o.addr = value;
    return Error();
  }
  if (flag == "--fail-msg") {
    o.fail_msg = value;
    return Error();
  }
  if (flag == "--delay-ms") return set(o.delay_ms, 0);
  if (flag == "--fail-every") return set(o.fail_every, 0);
  if (flag == "--result-size") return set(o.result_size, 0);
  int64_t n = 0;
  if (flag == "--fail-code") {
    Error err = set(n, 1);  // 0 is success, which is no failure
    if (err.ok() && n > INT32_MAX)
      err = Error::New("invalid value \"" + value + "\" for --fail-code");
    o.fail_code = static_cast<int32_t>(n);
    return err;
  }
  if (flag == "--threads") {
    Error err = set(n, 1);
    // Capped, not refused: 5000 becomes 1024.
    o.threads = static_cast<int>(std::min<int64_t>(n, 1024));
    return err;
  }
  return Error::New("unknown flag " + std::string(flag));
}

}  // namespace

Result<BackendOptions> ParseFlags(int argc, const char* const* argv) {
  BackendOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string flag = arg, value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like and steps the loop past it.
      value = argv[++i];
    } else {
      return Error::New("flag " + arg + " needs a value");
    }
    if (Error err = apply(o, flag, value); !err.ok()) return err;
  }
  return o;
}

}  // namespace morvalen::examples
