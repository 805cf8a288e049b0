/*
 * Counts every refusal before asking the limiter, so the entry that gets through also reports
 * those held back.
 */
#include "admission/refusal_log.h"

#include "commons/log/log.h"

namespace morvalen::admission {

void RefusalLog::Refused() {
  unlogged_.fetch_add(1, std::memory_order_relaxed);
  if (!once_.Admit()) return;
  const uint64_t n = unlogged_.exchange(0, std::memory_order_relaxed);
  log::Println(what_ + " (" + std::to_string(n) + " since the last entry)");
}

}  // namespace morvalen::admission
