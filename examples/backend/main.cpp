// morvalen-example-backend: a fast MorvalenApiServer for trying the gateway out and for load runs.
// Flags in examples/backend/flags.h; the answer rule in examples/backend/example_backend.h.
#include <condition_variable>
#include <mutex>

#include "commons/log/log.h"
#include "examples/backend/example_backend.h"
#include "examples/backend/flags.h"

int main(int argc, char** argv) {
  using namespace morvalen;
  Result<examples::BackendOptions> options = examples::ParseFlags(argc, argv);
  if (!options.ok()) log::Fatalln(options.error().Text());
  examples::ExampleBackend backend(*options);
  Result<int> port = backend.Start();
  if (!port.ok()) log::Fatalln(port.error().Text());
  log::Printf("Example backend listening on %s (port %d)", options->addr.c_str(), *port);
  // Serves until killed.
  std::mutex mtx;
  std::condition_variable never;
  std::unique_lock lock(mtx);
  never.wait(lock, [] { return false; });
}
