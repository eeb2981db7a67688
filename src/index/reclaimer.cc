#include "index/reclaimer.h"

#include <thread>

namespace quelm {
namespace {
thread_local int t_guard_depth = 0;
}  // namespace

Reclaimer::Guard Reclaimer::enter() const {
  for (;;) {
    const uint64_t p = phase_.load(std::memory_order_seq_cst);
    active_[p & 1].n.fetch_add(1, std::memory_order_seq_cst);
    // Counted in the phase that is still current: a synchronize() that flips after this point
    // waits for the guard. Otherwise the flip may have missed the count; count again.
    if (phase_.load(std::memory_order_seq_cst) == p) {
      ++t_guard_depth;
      return Guard(this, static_cast<unsigned>(p & 1));
    }
    active_[p & 1].n.fetch_sub(1, std::memory_order_release);
  }
}

void Reclaimer::leave(unsigned phase) const {
  --t_guard_depth;
  active_[phase].n.fetch_sub(1, std::memory_order_release);
}

void Reclaimer::synchronize() {
  std::lock_guard<std::mutex> g(sync_mu_);
  const uint64_t p = phase_.load(std::memory_order_relaxed);
  phase_.store(p + 1, std::memory_order_seq_cst);
  while (active_[p & 1].n.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

bool Reclaimer::in_guard() { return t_guard_depth > 0; }

}  // namespace quelm
