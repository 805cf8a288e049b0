#include "backend_api/runtime.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>

#include "backend_api/server_grpc.pb.h"
#include "commons/log/log.h"

namespace morvalen::server_grpc {
namespace {

// grpc core reports every failed connection attempt and more at lower severities; only its errors
// are worth an entry of ours.
void logGrpc(gpr_log_func_args* args) {
  if (args->severity < GPR_LOG_SEVERITY_ERROR) return;
  log::Printf("grpc: %s", args->message);
}

// The protocol-buffer runtime complains below the fatal level about data it was handed (a backend
// reply with invalid UTF-8, for one): such replies already fail as values, so only a fatal entry,
// which ends the process, is kept.
void logProtobuf(google::protobuf::LogLevel level, const char* filename, int line,
                 const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_FATAL) return;
  log::Printf("protobuf: %s:%d: %s", filename, line, message.c_str());
}

void initOnce() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(logGrpc);
  google::protobuf::SetLogHandler(logProtobuf);
  // The generated code registers the file "server_grpc.proto" and its messages with the runtime's
  // generated pool; touching the descriptors makes sure that has happened before the first call.
  ServerInput::descriptor();
  ServerParam::descriptor();
  ServerOutput::descriptor();
}

}  // namespace

void InitRuntime() {
  static std::once_flag once;
  std::call_once(once, initOnce);
}

}  // namespace morvalen::server_grpc
