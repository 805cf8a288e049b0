#include "bench/loadgen/worker.h"

namespace morvalen::loadgen {

void Counters::Merge(const Counters& other) {
  ok += other.ok;
  errors += other.errors;
  wrong += other.wrong;
  unmeasured += other.unmeasured;
  conn_failures += other.conn_failures;
  dropped += other.dropped;
  opened += other.opened;
  refused += other.refused;
  retry_after_s += other.retry_after_s;
  pings += other.pings;
  pinged += other.pinged;
  first_answers += other.first_answers;
  late += other.late;
  request_bytes += other.request_bytes;
  answer_bytes += other.answer_bytes;
  if (first_error.empty()) first_error = other.first_error;
  if (first_wrong.empty()) first_wrong = other.first_wrong;
  if (first_failure.empty()) first_failure = other.first_failure;
}

void Counters::Note(std::string& sample, std::string_view text) {
  if (sample.empty()) sample = std::string(text.substr(0, 300));
}

Worker::Worker(const Options& options, const Wire& wire, int index,
               boost::asio::ip::tcp::endpoint endpoint,
               const std::vector<boost::asio::ip::address>& sources)
    : options(options), wire(wire), index(index), endpoint(endpoint), sources(sources) {}

void Worker::Release(Window w) {
  window = w;
  released = true;
  // Comes after the state is set, for the connections it wakes to see. It reaches only waits
  // already pending, so a later arrival has to look at released.
  go.cancel();
}

void Worker::CloseAll() {
  closing = true;
  for (Ws* ws : open_) {
    // The overloads that take an error code do not throw, so a socket already broken does not keep
    // the rest open.
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(*ws).socket().shutdown(
        boost::asio::ip::tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(*ws).socket().close(ignored);
  }
}

bool Worker::Account(Verdict verdict, std::string_view answer, Clock::time_point sent,
                     Clock::time_point done) {
  // The end is exclusive. Until Release sets the window its start is the latest time point there
  // is, so earlier answers go unmeasured.
  const bool in_window =
      done >= window.start && done < window.end && !budget_reached.load(std::memory_order_relaxed);
  switch (verdict) {
    case Verdict::kOk:
      // Outside the window only the right answers go uncounted: a wrong one is wrong at any time.
      ++(in_window ? counters.ok : counters.unmeasured);
      break;
    case Verdict::kError:
      ++counters.errors;
      counters.Note(counters.first_error, answer);
      break;
    case Verdict::kWrong:
      ++counters.wrong;
      counters.Note(counters.first_wrong, answer);
      break;
  }
  // Errors and wrong answers also have their latency recorded and use up the budget. With a budget
  // of 3, the third measured answer is still recorded, then sets the flag that makes ShouldStop
  // return true.
  if (in_window) {
    latency.Record(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(done - sent).count()));
    if (budget > 0 && ++measured >= budget) {
      budget_reached_at = done;
      budget_reached.store(true, std::memory_order_relaxed);
    }
  }
  return !ShouldStop(done);
}

}  // namespace morvalen::loadgen
