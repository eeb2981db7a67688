// A small reader-writer lock for sharded maps (the index's and the engine's secondary
// indexes), where critical sections are a hash lookup or a short copy and a kernel call.
//
// Readers are preferred: a thread that already holds a read lock may take another read lock on
// the same lock while a writer waits (graph search reads a neighbour's shard while it still
// reads the candidate's, and both can be the same shard). Writers therefore wait for a moment
// with no reader; sections are short, so they do not starve in practice.
//
// Thread-safe. Not re-entrant for writers. Meets the SharedMutex requirements, so it works with
// std::shared_lock and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quelm {

class RwSpinLock {
 public:
  RwSpinLock() = default;
  RwSpinLock(const RwSpinLock&) = delete;
  RwSpinLock& operator=(const RwSpinLock&) = delete;

  void lock_shared() noexcept {
    uint32_t spins = 0;
    for (;;) {
      uint32_t prev = state_.fetch_add(kReader, std::memory_order_acquire);
      if ((prev & kWriter) == 0) return;
      state_.fetch_sub(kReader, std::memory_order_relaxed);
      while (state_.load(std::memory_order_relaxed) & kWriter) backoff(spins);
    }
  }
  bool try_lock_shared() noexcept {
    uint32_t prev = state_.fetch_add(kReader, std::memory_order_acquire);
    if ((prev & kWriter) == 0) return true;
    state_.fetch_sub(kReader, std::memory_order_relaxed);
    return false;
  }
  void unlock_shared() noexcept { state_.fetch_sub(kReader, std::memory_order_release); }

  void lock() noexcept {
    uint32_t spins = 0;
    for (;;) {
      uint32_t expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      backoff(spins);
    }
  }
  bool try_lock() noexcept {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1;
  static constexpr uint32_t kReader = 2;

  static void backoff(uint32_t& spins) noexcept {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace quelm
