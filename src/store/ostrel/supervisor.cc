/*
 * Keeps the keyspace map, memory count and failure flag that writers and workers share. Copies of
 * the count or the flag point at one state, so const methods can change it. Each pairs an atomic
 * with a mutex-guarded field for waiting or reporting.
 */
#include "store/ostrel/supervisor.h"

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace quelm::ostrel {

KeyspaceStatus KeyspaceMap::insert(Keyspace keyspace) {
  const std::string name = keyspace.name();
  if (!map_.try_emplace(name, std::move(keyspace)).second) {
    // Replacing the handle would leave two live keyspaces writing under one name.
    return ostrel::fail(Error(err::Unrecoverable{}));
  }
  return {};
}

// The pointer dies with clear(), so it must not outlive the hold on mu.
const Keyspace* KeyspaceMap::find(const std::string& name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

uint64_t WriteBufferManager::free(uint64_t n) const {
  uint64_t cur = state_->bytes.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    // Unsigned subtraction would wrap: cur 100 and n 150 give 0.
    next = cur > n ? cur - n : 0;
  } while (!state_->bytes.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  {
    const std::lock_guard lock(state_->mu);
    // Raised under mu, so a waiter cannot test the old number and then miss the notify.
    ++state_->frees;
  }
  state_->freed.notify_all();
  return next;
}

void WriteBufferManager::wait_for_free(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  const uint64_t seen = state_->frees;
  // A spurious wakeup leaves frees unchanged and waits on.
  state_->freed.wait_for(lock, timeout, [&] { return state_->frees != seen; });
}

void PoisonSignal::set(const Error& cause) const { set(std::string_view(cause.debug())); }

void PoisonSignal::set(std::string_view cause) const {
  {
    const std::lock_guard lock(state_->mu);
    if (state_->cause.empty()) state_->cause = cause;
  }
  // Stored after the cause, so whoever sees the flag finds the cause in refusal().
  state_->flag.store(true, std::memory_order_release);
}

Error PoisonSignal::refusal() const {
  const std::lock_guard lock(state_->mu);
  return Error(err::Poisoned{state_->cause});
}

Error write_in_doubt(const Error& cause) {
  const IoError* io = cause.get_if<IoError>();
  if (io == nullptr) return cause;
  return Error(IoError{io->code, io->kind,
                       io->description + "; the write may or may not be applied, and the store takes no more writes"});
}

}  // namespace quelm::ostrel
