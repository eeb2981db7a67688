// Reclaimer: lets lock-free readers hold pointers into shared memory while writers retire that
// memory, and tells a writer when everything retired earlier can no longer be held by anyone.
//
// A reader enters a guard for the span of one operation (a search, an insertion) and may keep
// whatever it reached through shared pointers or slots until it leaves. synchronize() waits for
// every guard entered before the call began: memory made unreachable before the call is free to
// reuse when it returns. Two phases alternate; a guard counts itself in its phase's counter, and
// synchronize() flips the phase and waits for the old phase's counter to drain. Because
// synchronize() calls are serialised and each drains the phase before the one it opens, no guard
// older than the previous phase can exist.
//
// Thread-safe. A thread must not call synchronize() while it holds a guard of any reclaimer (it
// would wait for itself): in_guard() tells a caller that it is inside one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quelm {

class Reclaimer {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), phase_(o.phase_) { o.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->leave(phase_);
    }

   private:
    friend class Reclaimer;
    Guard(const Reclaimer* owner, unsigned phase) : owner_(owner), phase_(phase) {}
    const Reclaimer* owner_;
    unsigned phase_;
  };

  Reclaimer() = default;
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  Guard enter() const;
  // Returns once every guard entered before the call has been left.
  void synchronize();
  // True while the calling thread holds a guard of any reclaimer.
  static bool in_guard();

 private:
  void leave(unsigned phase) const;

  struct alignas(64) Counter {
    std::atomic<uint64_t> n{0};
  };
  mutable std::atomic<uint64_t> phase_{0};
  mutable Counter active_[2];
  std::mutex sync_mu_;  // serialises synchronize()
};

}  // namespace quelm
