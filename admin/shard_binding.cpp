/*
 * Keeps the shard in an Asio service that the context owns, so the context alone is enough to find
 * it again and it goes when the context is destroyed.
 */
#include "admin/shard_binding.h"

namespace morvalen::admin {
namespace {

class ShardService final : public boost::asio::execution_context::service {
 public:
  using key_type = ShardService;
  static inline boost::asio::execution_context::id id;

  explicit ShardService(boost::asio::execution_context& owner) : service(owner) {}

  MetricsShard shard;

 private:
  void shutdown() override {}
};

}  // namespace

void BindShard(boost::asio::execution_context& context, MetricsShard shard) {
  boost::asio::use_service<ShardService>(context).shard = shard;
}

MetricsShard BoundShard(boost::asio::execution_context& context) {
  // Asking first keeps a look-up from adding the service, which use_service would create on an
  // unbound context.
  if (!boost::asio::has_service<ShardService>(context)) return {};
  return boost::asio::use_service<ShardService>(context).shard;
}

}  // namespace morvalen::admin
