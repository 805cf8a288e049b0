// Which of a target's shared channels a new backend connection handle gets: the next in turn,
// unless that one is waiting out its connection back-off while a sibling to the same target is
// ready. It would fail its calls fast for a backend that is evidently back; the handle gets the
// ready sibling instead, and the waiting channel is asked to connect again at once. A channel
// still connecting keeps its turn: its calls wait for the connection, and a new one gets used.
#pragma once

#include <array>
#include <memory>

#include "backend_api/trace.h"

namespace morvalen::server_grpc {

// `Channel` has State() and RetryNow(); slots[index] is made already.
template <typename Channel, size_t N>
Channel* ChooseChannel(const std::array<std::shared_ptr<Channel>, N>& slots, size_t index) {
  Channel* turn = slots[index].get();
  if (turn->State() != ChannelState::kTransientFailure) return turn;
  for (size_t step = 1; step < N; ++step) {
    Channel* sibling = slots[(index + step) % N].get();
    if (sibling && sibling->State() == ChannelState::kReady) {
      turn->RetryNow();
      return sibling;
    }
  }
  return turn;
}

// A backend that one channel reached again is back for all of them: those still waiting out their
// back-off connect now, so that handles bound to them stop failing fast.
template <typename Channel, size_t N>
void RetryWaitingSiblings(const std::array<std::shared_ptr<Channel>, N>& slots) {
  for (const auto& c : slots) {
    if (c && c->State() == ChannelState::kTransientFailure) c->RetryNow();
  }
}

}  // namespace morvalen::server_grpc
