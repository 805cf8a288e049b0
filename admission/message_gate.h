// MessageGate: one connection's admission of the messages it reads, asked by the connection before
// it reads a message's payload (websocket::ReadGate). A request-rate token first, then the
// message's bytes from the process's in-flight budget; both are waits, never refusals, so a client
// that sends too much or too fast is held back by TCP. The bytes are held until the message's
// answer has been written (Leave), or the connection has ended.
//
// Thread-safety: the connection's executor only, as ReadGate says; Leave from the read loop there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "admission/fair_budget.h"
#include "admission/token_bucket.h"
#include "websocket/read_gate.h"

namespace morvalen::admission {

class MessageGate final : public websocket::ReadGate {
 public:
  // `bytes`: the in-flight budget, or null; `rate`: requests a second, or 0. `waiting` counts the
  // reads held back by the rate (the budget counts its own). Both outlive the gate.
  MessageGate(Executor executor, FairBudget* bytes, uint16_t rate,
              std::atomic<uint64_t>& rateWaiting);
  ~MessageGate() override;

  // websocket::ReadGate
  bool TryEnter(uint64_t size) override;
  Task<bool> Enter(uint64_t size) override;
  void Abandon() override;

  // The answer to the message read last has been written: its bytes go back.
  void Leave();

 private:
  bool tryToken();
  Task<bool> waitToken();
  Task<bool> waitBytes(uint64_t size);
  std::shared_ptr<Waiter>& waiter();

  Executor executor_;
  FairBudget* const bytes_;
  std::optional<TokenBucket> rate_;
  std::atomic<uint64_t>& rateWaiting_;
  std::shared_ptr<Waiter> waiter_;  // made by the first wait
  TimePoint tokenDue_{};
  bool haveToken_ = false;  // taken for the message being entered
  uint64_t held_ = 0;       // bytes of the budget held for the message read last
  bool abandoned_ = false;
};

}  // namespace morvalen::admission
