// OpGate: lets a closing database wait for the calls in flight and refuse new ones.
//
// Every gated method of a client enters the gate before it touches the engine and leaves it
// on every way out; `drain` (close) sets `closing` and waits until no call is in flight.
// Once closing has begun the gate stays closed: there is no way back to open.
//
// Plain C++ with no interpreter calls, so it can be tested without Python. Thread-safe:
// `try_enter`, guard release and `drain` may run on any threads at once. `mu_` guards
// `in_flight_` and `closing_` and is held only for a few instructions; no other lock is
// taken under it. Callers hold the interpreter lock around `try_enter` and guard release and
// must NOT hold it in `drain`: a call in flight may need that lock before it can leave.
//
// Ownership is shared: the client holds one reference and every live OpGuard another, so a
// gate outlives the last call that entered it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quelm::py {

class OpGate;

// One entered call. Leaves the gate when destroyed; cannot be copied, only moved.
class OpGuard {
 public:
  OpGuard(OpGuard&& other) noexcept = default;
  OpGuard& operator=(OpGuard&&) = delete;
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  inline ~OpGuard();

 private:
  friend class OpGate;
  explicit OpGuard(std::shared_ptr<OpGate> gate) : gate_(std::move(gate)) {}

  std::shared_ptr<OpGate> gate_;  // empty once moved from
};

class OpGate : public std::enable_shared_from_this<OpGate> {
 public:
  static std::shared_ptr<OpGate> make() { return std::shared_ptr<OpGate>(new OpGate()); }

  // A guard for one call, or none once closing has begun. Never blocks beyond the mutex.
  std::optional<OpGuard> try_enter() {
    std::lock_guard lock(mu_);
    if (closing_) return std::nullopt;
    ++in_flight_;
    return OpGuard(shared_from_this());
  }

  // Sets `closing` and blocks, with no time limit, until no call is in flight. Several
  // threads may drain at once; each returns once the count is zero.
  void drain() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.wait(lock, [this] { return in_flight_ == 0; });
  }

  // Snapshots for diagnostics and tests; stale as soon as they return.
  uint64_t in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  bool closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

 private:
  friend class OpGuard;
  OpGate() = default;

  void leave() {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    // Every drainer re-checks the count, not only one: two closers may wait together.
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t in_flight_ = 0;  // guarded by mu_; equals the number of live guards
  bool closing_ = false;    // guarded by mu_; set by drain, never reset
};

OpGuard::~OpGuard() {
  if (gate_) gate_->leave();
}

}  // namespace quelm::py
