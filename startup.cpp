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

http::Handler localOnly(std::string (*render)()) {
  return [render](http::Exchange& ex) -> Task<void> {
    if (!http::IsLocalPeer(ex.request().remote.address())) {
      http::PlainTextResponse(ex.response(), http::Status::unauthorized, "not allowed");
      co_return;
    }
    ex.response().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
    ex.response().body() = render();
    co_return;
  };
}

// Joins the WebSocket RPC server to the handler table and logs each client's coming and going.
void wireServer(const config::Config& cfg) {
  auto options = std::make_shared<server::Options>(server::NewOptions(cfg.Websocket));
  auto rpc = server::New(std::move(options));
  rpc->OnConnection([](const std::shared_ptr<server::Client>& client) {
    log::Println("Client have been connected");
    client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
      log::Println("Client have been disconnected");
    });
  });
  http::DefaultTable().Handle("/rpc", rpc->HTTPHandler());
  // The server lives as long as the process.
  static std::shared_ptr<server::Server> keep = std::move(rpc);
}

}  // namespace

void RegisterDiagnosticPages() {
  http::DefaultTable().Handle("/debug/requests", localOnly(&server_grpc::RenderRequestsPage));
  http::DefaultTable().Handle("/debug/events", localOnly(&server_grpc::RenderEventsPage));
}

int RunService(int argc, char** argv) {
  if (argc > 0) commons::config::SetProgramPath(argv[0]);
  RegisterDiagnosticPages();
  if (Error err = config::InitConfig(config::DefaultPath()); !err.ok()) {
    log::Println("Config error");
    return 1;
  }
  const config::Config& cfg = *config::GetConfig();
  log::Printf("Version: %s\n", kVersion);
  log::Printf("Url: %s\n", kUrl);
  log::Println(kBanner);
  wireServer(cfg);
  log::Printf("Address: %s, UseTLS: %s", cfg.Server.Addr.c_str(),
              cfg.Server.Tls ? "true" : "false");
  // Serving returns only on a failure; a supervisor must not take that for a clean stop.
  Error err = http::ListenAndServe(cfg.Server.Addr, http::DefaultTable());
  log::Println(err.Text());
  return 1;
}

}  // namespace morvalen
