// Service start-up: load the configuration, print version and banner, wire the WebSocket RPC
// server in at "/rpc" and serve HTTP on the configured address for the rest of the process's life.
#pragma once

#include "backend_api/backend_client.h"

namespace morvalen {

// Returns the process's exit status; returns only when the service cannot start or serve.
int RunService(int argc, char** argv);

// Registers the two diagnostic pages of `backend`'s calls and connections, for local peers only.
// `backend` must outlive the serving of the process-wide handler table.
void RegisterDiagnosticPages(const server_grpc::BackendClient& backend);

}  // namespace morvalen
