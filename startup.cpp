#include "startup.h"

#include <string>

#include "backend_api/trace.h"
#include "banner.h"
#include "commons/config/process.h"
#include "commons/http/http.h"
#include "commons/http/listener.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "server/server.h"

namespace morvalen {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kUrl = "https://morvalen.dev/gateway";

using RenderPage = std::string (*)(const server_grpc::TraceRecorder&);

http::Handler localOnly(const server_grpc::TraceRecorder& traces, RenderPage render) {
  return [&traces, render](http::Exchange& ex) -> Task<void> {
    if (!http::IsLocalPeer(ex.request().remote.address())) {
      http::PlainTextResponse(ex.response(), http::Status::unauthorized, "not allowed");
      co_return;
    }
    ex.response().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
    ex.response().body() = render(traces);
    co_return;
  };
}

// Joins the WebSocket RPC server to the handler table and logs each client's coming and going.
std::shared_ptr<server::Server> wireServer(const config::Config& cfg,
                                           server_grpc::BackendClient& backend) {
  auto options = std::make_shared<server::Options>(server::NewOptions(cfg.Websocket));
  auto rpc = server::New(std::move(options), backend);
  rpc->OnConnection([](const std::shared_ptr<server::Client>& client) {
    log::Println("Client have been connected");
    client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
      log::Println("Client have been disconnected");
    });
  });
  http::DefaultTable().Handle("/rpc", rpc->HTTPHandler());
  return rpc;
}

}  // namespace

void RegisterDiagnosticPages(const server_grpc::BackendClient& backend) {
  http::DefaultTable().Handle("/debug/requests",
                              localOnly(backend.traces(), &server_grpc::RenderRequestsPage));
  http::DefaultTable().Handle("/debug/events",
                              localOnly(backend.traces(), &server_grpc::RenderEventsPage));
}

int RunService(int argc, char** argv) {
  if (argc > 0) commons::config::SetProgramPath(argv[0]);
  // The backend client outlives the server that holds its connections: made first, it goes last.
  server_grpc::BackendClient backend;
  RegisterDiagnosticPages(backend);
  if (Error err = config::InitConfig(config::DefaultPath()); !err.ok()) {
    log::Println("Config error");
    return 1;
  }
  const config::Config& cfg = *config::GetConfig();
  log::Printf("Version: %s\n", kVersion);
  log::Printf("Url: %s\n", kUrl);
  log::Println(kBanner);
  std::shared_ptr<server::Server> rpc = wireServer(cfg, backend);
  log::Printf("Address: %s, UseTLS: %s", cfg.Server.Addr.c_str(),
              cfg.Server.Tls ? "true" : "false");
  // Serving returns only on a failure; a supervisor must not take that for a clean stop.
  Error err = http::ListenAndServe(cfg.Server.Addr, http::DefaultTable());
  log::Println(err.Text());
  return 1;
}

}  // namespace morvalen
