// The pool over real gRPC channels: opening a connection never waits for the backend, so a pool
// starts whether the backend is up or not, and trouble shows only when a call is made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "backend_api/client_conn.h"
#include "pool/grpc/service.h"
#include "pool/grpc/tests/fakes.h"

namespace morvalen::pool::grpc {
namespace {

using testing::kCreated;
using testing::LogCapture;

class ChannelConn : public server_grpc::ClientConn {
 public:
  explicit ChannelConn(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}
  Error Close() override {
    closed_.store(true);
    return Error();
  }
  ::grpc::Channel& Channel() { return *channel_; }
  bool Closed() const { return closed_.load(); }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::atomic<bool> closed_{false};
};

// A loopback port that nothing listens on: bound once to learn a free number, then released.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(PoolChannelTest, BackendDownAtStartUp) {
#if defined(__SANITIZE_THREAD__)
  // The system's gRPC libraries are not built for ThreadSanitizer, which then reports their own
  // inner hand-offs between threads as races. The pool's concurrency is covered by fakes instead.
  GTEST_SKIP() << "gRPC is not instrumented for ThreadSanitizer";
#endif
  const std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
  ConnectionCreator open = [target]() -> Result<Connection> {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return Connection(std::make_shared<ChannelConn>(
        ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args)));
  };
  // The client value is the connection itself: enough for a call.
  ClientCreator wrap = [](Connection conn) -> Result<ClientValue> { return ClientValue(conn); };

  LogCapture logs;
  auto [pool, err] = New(1, 5, wrap, open);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{std::string(kCreated)});

  Result<ClientValue> client = pool->Get();
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto& conn = *static_cast<ChannelConn*>(client->get());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ::grpc::Slice empty("");
  ::grpc::ByteBuffer request(&empty, 1);
  ::grpc::ByteBuffer response;
  ::grpc::internal::RpcMethod method("/MorvalenApiServer/exec",
                                     ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::Status status =
      ::grpc::internal::BlockingUnaryCall(&conn.Channel(), method, &context, request, &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();

  pool->Put(*client);
  EXPECT_FALSE(conn.Closed()) << "a failed call does not cost the client its place";
  pool->Destroy();
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(logs.Lines().size(), 1u);
}

}  // namespace
}  // namespace morvalen::pool::grpc
