// morvalen-config: loads the configuration as the gateway would in this working directory (the
// same config.json, companions, example, environment variables, defaults and checks, through the
// same loader) and shows the outcome. The first thing to run when the gateway says "Config error".
//
//   morvalen-config
//
// Exit status 0: standard output holds the effective settings as JSON, each with its source
// ("file", "companion", "example", "environment" with the variable's name, "default", or "none"
// for a setting nothing set). Exit status 1: the load failed, and standard error holds the loader's
// own error text, such as "Addr is required, but blank". Exit status 2: a usage error. The loader's
// notes on missing files ("Failed to find configuration ...") go to standard error, so that
// standard output holds the JSON alone.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "commons/config/config.h"
#include "commons/config/process.h"
#include "config/config.h"
#include "tools/config_sources.h"

namespace {

constexpr char kUsage[] =
    "usage: morvalen-config\n"
    "Run it in the gateway's working directory: it loads the configuration as the gateway would\n"
    "and prints the effective settings as JSON, each with where its value came from, or the\n"
    "loader's error.\n";

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// For as long as it lives, what is written to standard output goes to standard error.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace morvalen;  // NOLINT(google-build-using-namespace)
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = argc == 2 && (arg == "-h" || arg == "--help");
    Write(help ? stdout : stderr, kUsage);
    return help ? 0 : 2;
  }
  // The environment name "test" follows the program's path, as it does for the gateway beside it.
  if (argc > 0) commons::config::SetProgramPath(argv[0]);

  const std::string path = config::DefaultPath();
  config::Config record;
  tools::SourceTracker tracker(record, path);
  Error err;
  {
    const StdoutToStderr notes;
    err = config::Load(record, path, &tracker);
  }
  if (!err.ok()) {
    Write(stderr, err.Text() + "\n");
    return 1;
  }
  const nlohmann::ordered_json report = tools::Report(
      commons::config::Configurator().GetEnvironment(), tracker.files(), tracker.Settings());
  Write(stdout, tools::ReportText(report));
  return 0;
}
