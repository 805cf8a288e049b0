#include "startup.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "admin/metrics.h"
#include "admission/admission.h"
#include "auth/authenticator.h"
#include "auth/key_reload.h"
#include "backend_api/trace.h"
#include "banner.h"
#include "commons/config/process.h"
#include "commons/http/http.h"
#include "commons/http/listener.h"
#include "commons/log/log.h"
#include "commons/memory/free_memory.h"
#include "config/config.h"
#include "drain.h"
#include "server/io_thread.h"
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

// Makes the WebSocket RPC server over `backend`, its connections served with the state of their
// I/O threads and under `admission`'s overload protection, checks who is calling with
// `authenticator` (none: nobody is asked), logs each client's coming and going, and serves it at
// "/rpc".
std::shared_ptr<server::Server> wireServer(
    const config::Config& cfg, http::HandlerTable& table, server_grpc::BackendClient& backend,
    server::IoThreads& threads, admission::Admission& admission,
    std::shared_ptr<const auth::Authenticator> authenticator) {
  auto options = std::make_shared<server::Options>(server::NewOptions(cfg.Websocket));
  options->CallTimeout = std::chrono::seconds(cfg.GRpc.CallTimeout);
  options->Authenticator = std::move(authenticator);
  auto rpc = server::New(std::move(options), backend, cfg.GRpc.Addr, &threads, &admission);
  rpc->OnConnection([](const std::shared_ptr<server::Client>& client) {
    log::Println("Client have been connected");
    client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
      log::Println("Client have been disconnected");
    });
  });
  table.Handle("/rpc", rpc->HTTPHandler());
  return rpc;
}

admission::Settings admissionSettings(const config::Config& cfg) {
  return admission::Settings{.maxConnections = cfg.Server.MaxConnections,
                             .maxHandshakeRate = cfg.Server.MaxHandshakeRate,
                             .maxInflightBytes = cfg.Websocket.MaxInflightBytes,
                             .maxRequestsPerSecond = cfg.Websocket.MaxRequestsPerSecond,
                             .maxConcurrentCalls = cfg.GRpc.MaxConcurrentCalls,
                             .maxMemoryMiB = cfg.Admin.MaxMemoryMiB};
}

admin::AdmissionGauges admissionGauges(const admission::Admission& admission) {
  return admin::AdmissionGauges{
      .inflight_bytes = static_cast<double>(admission.InflightBytes()),
      .reads_waiting = static_cast<double>(admission.ReadsWaiting()),
      .backend_calls_waiting = static_cast<double>(admission.CallsWaiting())};
}

admin::BackendConnectionCounts backendConnections(const server_grpc::BackendClient& backend) {
  const server_grpc::TransportCounts counts = backend.CountTransports();
  admin::BackendConnectionCounts out{};
  out[static_cast<size_t>(admin::BackendConnectionState::kIdle)] = counts.idle;
  out[static_cast<size_t>(admin::BackendConnectionState::kConnecting)] = counts.connecting;
  out[static_cast<size_t>(admin::BackendConnectionState::kReady)] = counts.ready;
  out[static_cast<size_t>(admin::BackendConnectionState::kTransientFailure)] =
      counts.transient_failure;
  return out;
}

// Posts onto each I/O thread, through its state (for the free-memory task and /healthz).
std::vector<admin::PostToThread> postsTo(server::IoThreads& threads) {
  std::vector<admin::PostToThread> posts;
  for (unsigned i = 0; i < threads.size(); ++i) {
    posts.emplace_back([&context = threads.Of(i)->context()](std::function<void()> task) {
      boost::asio::post(context, std::move(task));
    });
  }
  return posts;
}

// The running gateway: what start-up makes and owns. Run serves until the drain has ended or
// serving fails; the destructor then takes it down in order: the free-memory task, the memory
// guard, the clients, admin, the drain, the I/O threads' state, the listener with the threads'
// contexts, the server, and the admission that the clients held their places in. The backend
// client is start-up's and goes after it.
class Gateway {
 public:
  Gateway(const config::Config& cfg, server_grpc::BackendClient& backend)
      : cfg_(cfg),
        backend_(backend),
        admission_(admissionSettings(cfg)),
        listener_(std::make_unique<http::Listener>(table_)),
        metrics_(listener_->Threads()),
        // Each I/O thread records on a shard of its own; without an admin listener nobody could
        // read them, so nothing is recorded.
        threads_(*listener_, cfg.Admin.Addr.empty() ? nullptr : &metrics_) {
    RegisterDiagnosticPages(table_, backend);
    metrics_.SetBackendConnectionsSource([&backend] { return backendConnections(backend); });
    metrics_.SetLogDroppedSource(&log::DroppedEntries);
    metrics_.SetAdmissionSource([this] { return admissionGauges(admission_); });
    if (auth::Authenticator::Wanted(cfg.Auth, cfg.GRpc)) {
      authenticator_ = std::make_shared<auth::Authenticator>(cfg.Auth, cfg.GRpc);
    }
    server_ = wireServer(cfg, table_, backend, threads_, admission_, authenticator_);
    freeMemory_.SetThreads(postsTo(threads_));
    drain_.emplace(*listener_, *server_, std::chrono::seconds(cfg.Admin.ShutdownTimeout));
  }

  // Returns the exit status.
  int Run() {
    if (authenticator_) {
      // The configuration's check read the key file already; it may have changed since.
      if (Error err = authenticator_->LoadKeys(); !err.ok()) {
        log::Println(err.Text());
        return 1;
      }
      if (!cfg_.Auth.JwtPublicKeyFile.empty()) keyReloader_.emplace(*authenticator_);
    }
    log::Printf("Address: %s, UseTLS: %s", cfg_.Server.Addr.c_str(),
                cfg_.Server.Tls ? "true" : "false");
    if (Error err = listener_->Listen(cfg_.Server.Addr); !err.ok()) {
      // A supervisor must not take an address that cannot be served for a clean stop.
      log::Println(err.Text());
      return 1;
    }
    admission_.Start();
    if (!cfg_.Admin.Addr.empty()) {
      admin_.emplace(metrics_,
                     admin::Readiness{.draining = [this] { return drain_->draining(); },
                                      .overloaded = [this] { return admission_.Overloaded(); },
                                      .backend_connected = [this] { return backend_.Reachable(); }},
                     postsTo(threads_));
      if (Error err = admin_->Start(cfg_.Admin.Addr); !err.ok()) {
        log::Println(err.Text());
        return 1;
      }
    }
    drain_->Start();
    freeMemory_.Start();
    Error err = listener_->Serve();
    if (!err.ok()) log::Println(err.Text());
    return err.ok() ? 0 : 1;
  }

  // Serving has ended (the I/O threads are gone): the clients left go before the threads'
  // contexts do, the admin listener before the drain whose state it reads, and each thread's
  // state (its backend transports, and the calls still waiting) while its context still lives.
  ~Gateway() {
    keyReloader_.reset();
    freeMemory_.Stop();
    admission_.Stop();
    server_->DropClients();
    if (admin_) admin_->Stop();
    drain_.reset();
    threads_.Stop();
    listener_.reset();
  }

 private:
  const config::Config& cfg_;
  server_grpc::BackendClient& backend_;
  http::HandlerTable table_;
  // Before the listener and the server: their clients hold places in it until they go.
  admission::Admission admission_;
  std::unique_ptr<http::Listener> listener_;
  admin::Metrics metrics_;
  server::IoThreads threads_;
  std::shared_ptr<auth::Authenticator> authenticator_;  // null: no identity settings
  std::shared_ptr<server::Server> server_;
  std::optional<admin::AdminServer> admin_;
  std::optional<auth::KeyReloader> keyReloader_;  // SIGHUP reloads the public key file
  std::optional<Drain> drain_;
  // Gives back what spikes of big messages leave free, on a thread of its own.
  memory::FreeMemoryReturner freeMemory_;
};

}  // namespace

void RegisterDiagnosticPages(http::HandlerTable& table, const server_grpc::BackendClient& backend) {
  table.Handle("/debug/requests", localOnly(backend.traces(), &server_grpc::RenderRequestsPage));
  table.Handle("/debug/events", localOnly(backend.traces(), &server_grpc::RenderEventsPage));
}

int RunService(int argc, char** argv) {
  // A write to a peer or a log reader that has gone must fail as a value, not end the process:
  // with the default action, a closed stderr pipe would kill every client's connection.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 0) commons::config::SetProgramPath(argv[0]);
  // The backend client outlives the gateway that holds its connections: made first, it goes last.
  server_grpc::BackendClient backend;
  if (Error err = config::InitConfig(config::DefaultPath()); !err.ok()) {
    log::Println("Config error");
    return 1;
  }
  const config::Config& cfg = *config::GetConfig();
  log::Printf("Version: %s\n", kVersion);
  log::Printf("Url: %s\n", kUrl);
  log::Println(kBanner);
  Gateway gateway(cfg, backend);
  return gateway.Run();
}

}  // namespace morvalen
