// morvalen-example-backend: a fast MorvalenApiServer for trying the gateway out and for load runs.
// Flags in examples/backend/flags.h; the answer rule in examples/backend/example_backend.h.
#include <absl/synchronization/mutex.h>

#include <condition_variable>
#include <mutex>

#include "commons/log/log.h"
#include "examples/backend/example_backend.h"
#include "examples/backend/flags.h"

int main(int argc, char** argv) {
  using namespace morvalen;
  Result<examples::BackendOptions> options = examples::ParseFlags(argc, argv);
  if (!options.ok()) log::Fatalln(options.error().Text());
  // Debian's abseil checks every mutex acquisition of grpc++ for lock-order cycles; a release
  // server has no use for that and pays for it on each call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
