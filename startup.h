// Service start-up: load the configuration, print version and banner, wire the WebSocket RPC
// server in at "/rpc", open the admin listener when one is configured, and serve HTTP on the
// configured address until a stop signal's drain has ended.
#pragma once

#include "backend_api/backend_client.h"
#include "commons/http/http.h"

namespace morvalen {

// Returns the process's exit status: 0 after a drain, 1 when the service cannot start or serve.
int RunService(int argc, char** argv);

// Registers the two diagnostic pages of `backend`'s calls and connections in `table`, for local
// peers only. `backend` must outlive the serving of the table.
void RegisterDiagnosticPages(http::HandlerTable& table, const server_grpc::BackendClient& backend);

}  // namespace morvalen
