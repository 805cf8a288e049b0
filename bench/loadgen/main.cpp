// loadgen: closed-loop, churn and idle-connection load for the gateway's WebSocket endpoint.
#include <cstdio>
#include <string>

#include "bench/loadgen/engine.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/report.h"
#include "commons/log/log.h"

int main(int argc, char** argv) {
  using namespace morvalen::loadgen;
  morvalen::Result<Options> options = ParseOptions(argc, argv);
  if (!options.ok()) {
    if (options.error().Text() == "help") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    morvalen::log::Println(options.error().Text());
    std::fputs(Usage().c_str(), stderr);
    return 2;
  }
  morvalen::Result<Report> report = Run(*options);
  if (!report.ok()) morvalen::log::Fatalln(report.error().Text());
  const std::string out = options->json ? FormatJson(*report) : FormatTable(*report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  const auto& c = report->counters;
  // A run that lost answers or could not open its connections says so in its exit status too.
  const bool trouble = c.errors + c.wrong + c.dropped + c.conn_failures > 0 || report->incomplete ||
                       report->burst.unanswered > 0;
  return trouble ? 1 : 0;
}
