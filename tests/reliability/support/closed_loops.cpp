/*
 * Gives each client a thread, a connection and a slot of its own, so the counts need no lock. The
 * constructor sizes the slots before any thread runs, and they stay in place until the joins in
 * Stop. The phase and sort callbacks run on all these threads at once, so they must stand
 * concurrent calls.
 */
#include "tests/reliability/support/closed_loops.h"

#include "tests/reliability/support/harness.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerLimit = 15s;

}  // namespace

ClosedLoops::ClosedLoops(int port, int clients, std::string method, std::function<int()> phase,
                         Sorter sort)
    : port_(port),
      method_(std::move(method)),
      phase_(std::move(phase)),
      sort_(std::move(sort)),
      clients_(static_cast<size_t>(clients)) {
  for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { run(i); });
}

ClosedLoops::~ClosedLoops() { Stop(); }

void ClosedLoops::Stop() {
  // The flag is read only between requests, so a join can last until the pending answer comes or
  // its limit passes.
  stop_ = true;
  for (auto& t : threads_) t.join();
  // Leaves nothing to join when the destructor calls Stop again.
  threads_.clear();
}

void ClosedLoops::run(int index) {
  Client& tally = clients_[static_cast<size_t>(index)];
  auto client = OpenClient(port_);
  if (!client.ok()) {
    tally.wrong = "connect: " + client.error().Text();
    return;
  }
  const std::string name = "c" + std::to_string(index);
  for (int64_t id = 1; !stop_; ++id) {
    // Taken before the send, so an answer that arrives after a phase change still counts for its
    // request's phase.
    const int phase = phase_();
    const std::vector<std::string> params{name, std::to_string(id)};
    ++tally.sent;
    if (!client->SendText(Request("p", method_, params, id)).ok()) {
      tally.wrong = "send failed at request " + std::to_string(id);
      return;
    }
    auto reply = client->ReadMessage(kAnswerLimit);
    if (!reply.ok()) {
      tally.wrong = "no answer to request " + std::to_string(id) + ": " + reply.error().Text();
      return;
    }
    ++tally.answered;
    if (!sort_(LoopAnswer{index, id, phase, params, reply->payload}) && tally.wrong.empty()) {
      tally.wrong = "request " + std::to_string(id) + " answered " + reply->payload;
    }
  }
}

}  // namespace morvalen::reliability
