#include "store/ostrel/keyspace.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/database.h"
#include "store/ostrel/journal/rotation.h"
#include "store/ostrel/log_targets.h"
#include "store/ostrel/write_buffer.h"

namespace quelm::ostrel {

namespace {
IoError invalid_key(size_t length) {
  return IoError::other(fmt::format("key of {} bytes: keys are 1 to {} bytes long", length, store::kMaxUserKeyLen),
                        "InvalidInput");
}

KeyspaceStatus check_key(ByteView key) {
  if (key.empty() || key.size() > store::kMaxUserKeyLen) return ostrel::fail(invalid_key(key.size()));
  return {};
}

// A single-key write numbered `seqno` from its journal record on (the record, its persist, the
// memtable's entry, the counters raised), under the journal's lock and inside the sequence gate:
// returns what the memtable insert reports.
KeyspaceResult<store::Tree::InsertResult> append_numbered(const KeyspaceInner& k, journal::Writer& writer,
                                                          const store::Slice& key, const store::Slice& value,
                                                          store::ValueType type, uint64_t seqno) {
  const SupervisorInner& sup = *k.supervisor();
  if (auto w = writer.write_raw(k.id(), key.view(), value.view(), type, seqno); !w) {
    k.poison().set(w.error());
    return ostrel::fail(write_in_doubt(w.error()));
  }
  if (!k.options().manual_journal_persist) {
    if (auto p = writer.persist(journal::PersistMode::Buffer); !p) {
      log_error(kKeyspaceTarget, fmt::format("persist failed, which is a FATAL, and possibly hardware-related, failure: {}",
                                     p.error().debug()));
      k.poison().set(p.error());
      return ostrel::fail(write_in_doubt(p.error()));
    }
  }
  const auto result = k.tree().tree().append_entry(store::InternalValue{store::InternalKey(key, seqno, type), value});
  sup.visible_seqno.fetch_max(seqno + 1);
  sup.written_seqno.fetch_max(seqno + 1);
  return result;
}

// Steps 2 to 9 of a single-key write, under the journal's lock: returns what the memtable
// insert reports.
KeyspaceResult<store::Tree::InsertResult> write_locked(const KeyspaceInner& k, journal::Writer& writer,
                                                       const store::Slice& key, const store::Slice& value,
                                                       store::ValueType type) {
  if (k.poison().is_set()) return ostrel::fail(k.poison().refusal());
  const SupervisorInner& sup = *k.supervisor();
  const std::unique_lock gate = sup.seqno_gate->enter();
  const uint64_t seqno = QUELM_TRY(sup.seqno.next());
  return append_numbered(k, writer, key, value, type, seqno);
}

// write_locked for Keyspace::insert_numbered: nothing when a write took a number since
// `since`. The value is made inside the gate, of the number drawn there, so that no install
// draws one between the two.
KeyspaceResult<std::optional<store::Tree::InsertResult>> write_numbered_locked(
    const KeyspaceInner& k, journal::Writer& writer, ByteView key_bytes, uint64_t since,
    const std::function<Bytes(uint64_t)>& value_of) {
  if (k.poison().is_set()) return ostrel::fail(k.poison().refusal());
  const SupervisorInner& sup = *k.supervisor();
  const std::unique_lock gate = sup.seqno_gate->enter();
  if (sup.written_seqno.get() != since) return std::nullopt;
  const uint64_t seqno = QUELM_TRY(sup.seqno.next());
  const Bytes value_bytes = value_of(seqno);
  const store::Slice both = store::Slice::fused(key_bytes, value_bytes);
  return append_numbered(k, writer, both.slice(0, key_bytes.size()), both.slice(key_bytes.size(), both.size()),
                         store::ValueType::Value, seqno);
}

}  // namespace

// ---- ThrottleProbe ----

void ThrottleProbe::spin(uint64_t iterations) const {
  for (uint64_t i = 0; i < iterations; ++i) {
    // Keeps the empty loop: the wait is the point.
    asm volatile("" ::: "memory");
  }
}

void ThrottleProbe::sleep(std::chrono::milliseconds duration) const {
  timespec left{time_t(duration.count() / 1000), long(duration.count() % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// ---- KeyspaceInner ----

KeyspaceInner::KeyspaceInner(uint64_t id, std::string name, CreateOptions options, store::AnyTree tree,
                             Supervisor supervisor, PoisonSignal poison, std::shared_ptr<Stats> stats,
                             std::shared_ptr<std::atomic<uint64_t>> active_thread_counter,
                             MessageSender message_sender, LockedFileGuard locked_file)
    : id_(id),
      name_(std::move(name)),
      options_(std::move(options)),
      tree_(std::move(tree)),
      supervisor_(std::move(supervisor)),
      poison_(std::move(poison)),
      stats_(std::move(stats)),
      active_thread_counter_(std::move(active_thread_counter)),
      message_sender_(std::move(message_sender)),
      locked_file_(std::move(locked_file)) {}

KeyspaceInner::~KeyspaceInner() {
  log_event(LogLevel::Trace, kKeyspaceTarget, fmt::format("Dropping KeyspaceInner: {}", debug_quote(name_)));
  // The supervisor first: when this is its last holder, the journal syncs before the lock goes.
  supervisor_.reset();
  locked_file_.reset();
}

const ThrottleProbe& KeyspaceInner::throttle_probe() const {
  static const ThrottleProbe kReal;
  return probe_ ? *probe_ : kReal;
}

bool KeyspaceInner::request_rotation() {
  const store::VersionHistory& history = *tree_.tree().inner()->version_history;
  // Held while offering, so that the id read is the active memtable's when the worker is told:
  // shared, which keeps a rotation out as well as an exclusive hold would, without making
  // readers wait.
  const std::shared_lock hold(history.mu);
  const uint64_t memtable_id = history.super_versions.newest().active_memtable->id();
  // A full or closed channel drops the request: every write above the limit asks again, and a
  // dropped release of journals is asked again by the workers.
  return message_sender_.try_send(worker_message::Rotate{Keyspace(shared_from_this()), memtable_id});
}

std::string keyspace_folder(const std::string& db_path, uint64_t id) {
  return fmt::format("{}/{}/{}", db_path, kKeyspacesFolder, id);
}

// ---- Keyspace ----

uint64_t Keyspace::id() const { return inner_->id(); }
const std::string& Keyspace::name() const { return inner_->name(); }
const CreateOptions& Keyspace::options() const { return inner_->options(); }
const store::AnyTree& Keyspace::tree() const { return inner_->tree(); }
void Keyspace::request_rotation() const { (void)inner_->request_rotation(); }

// What follows a single-key write whose journal record took the writer's batch bytes from
// `before` to `after`: the rotations it asks, its memory, throttling and the write buffer's wait.
static KeyspaceStatus after_single(const Keyspace& keyspace, uint64_t before, uint64_t after,
                                   const store::Tree::InsertResult& inserted) {
  const KeyspaceInner& k = *keyspace.inner();
  const SupervisorInner& sup = *k.supervisor();
  // A Flush with no memtable queued rotates the journal (handle_flush); never waits.
  if (journal::write_asks_rotation(*sup.journal_manager, before, after, sup.db_config.journal_rotation_threshold)) {
    (void)k.message_sender().try_send(worker_message::Flush{});
  }
  sup.write_buffer_manager.allocate(inserted.memory_charge);
  if (inserted.size_after > k.options().max_memtable_size) keyspace.request_rotation();
  QUELM_TRY(keyspace.local_backpressure());
  return write_buffer_backpressure(k);
}

static KeyspaceStatus write_single(const Keyspace& keyspace, ByteView key_bytes, ByteView value_bytes,
                            store::ValueType type) {
  QUELM_TRY(check_key(key_bytes));
  const KeyspaceInner& k = *keyspace.inner();
  // One buffer for both: one allocation per write.
  const store::Slice both = store::Slice::fused(key_bytes, value_bytes);
  const store::Slice key = both.slice(0, key_bytes.size());
  const store::Slice value = both.slice(key_bytes.size(), both.size());
  const SupervisorInner& sup = *k.supervisor();
  uint64_t before = 0, after = 0;
  const store::Tree::InsertResult inserted = QUELM_TRY(sup.journal->with_writer([&](journal::Writer& w) {
    before = w.batch_bytes();
    auto written = write_locked(k, w, key, value, type);
    after = w.batch_bytes();
    return written;
  }).and_then([](auto r) { return r; }));
  return after_single(keyspace, before, after, inserted);
}

KeyspaceStatus Keyspace::insert(ByteView key, ByteView value) const {
  return write_single(*this, key, value, store::ValueType::Value);
}

KeyspaceStatus Keyspace::remove(ByteView key) const { return write_single(*this, key, {}, store::ValueType::Tombstone); }

KeyspaceResult<bool> Keyspace::insert_numbered(ByteView key, uint64_t since,
                                               const std::function<Bytes(uint64_t)>& value_of) const {
  QUELM_TRY(check_key(key));
  const KeyspaceInner& k = *inner_;
  uint64_t before = 0, after = 0;
  const std::optional<store::Tree::InsertResult> inserted =
      QUELM_TRY(k.supervisor()->journal->with_writer([&](journal::Writer& w) {
        before = w.batch_bytes();
        auto written = write_numbered_locked(k, w, key, since, value_of);
        after = w.batch_bytes();
        return written;
      }).and_then([](auto r) { return r; }));
  if (!inserted) return false;
  QUELM_TRY(after_single(*this, before, after, *inserted));
  return true;
}

KeyspaceStatus Keyspace::local_backpressure() const {
  const KeyspaceInner& k = *inner_;
  const ThrottleProbe& probe = k.throttle_probe();
  // Nobody lowers the counts once the database is poisoned or its workers are gone.
  const auto hopeless = [&] { return k.poison().is_set() || k.active_thread_counter()->load() == 0; };
  size_t runs = probe.l0_run_count(k.tree());
  if (runs >= kThrottleL0Runs) {
    if (runs < kHaltL0Runs) probe.spin((runs - kThrottleL0Runs) * kSpinsPerRun);
    while (probe.l0_run_count(k.tree()) >= kHaltL0Runs) {
      if (hopeless()) return ostrel::fail(k.poison().refusal());
      probe.sleep(std::chrono::milliseconds(10));
    }
  }
  while (probe.sealed_memtable_count(k.tree()) >= kHaltSealedMemtables) {
    if (hopeless()) return ostrel::fail(k.poison().refusal());
    log_debug(kKeyspaceTarget, fmt::format("Halting writes because we have 4+ sealed memtables in {} queued up",
                                   debug_quote(k.name())));
    probe.sleep(std::chrono::milliseconds(100));
  }
  return {};
}

// ---- Reads ----

KeyspaceResult<std::optional<store::Slice>> Keyspace::get(ByteView key) const {
  return QUELM_TRY(inner_->tree().get_visible(key));
}

KeyspaceStatus Keyspace::get_many(std::span<const ByteView> keys,
                                  const std::function<void(size_t, std::optional<store::Slice>)>& found) const {
  QUELM_TRY(inner_->tree().get_visible_many(keys, found));
  return {};
}

KeyspaceResult<KeyspaceIter> Keyspace::range(const store::Bound& start, const store::Bound& end) const {
  SnapshotNonce snapshot = inner_->supervisor()->snapshot_tracker.open();
  store::RangeIter iter = QUELM_TRY(inner_->tree().range(start, end, snapshot.seqno()));
  return KeyspaceIter(std::move(snapshot), std::move(iter));
}

KeyspaceStatus Keyspace::check_table_blocks() const {
  QUELM_TRY(inner_->tree().tree().check_table_blocks());
  return {};
}

namespace {
std::optional<KeyspaceResult<store::KvPair>> unwrap(std::optional<store::Guard> guard) {
  if (!guard) return std::nullopt;
  auto pair = std::move(*guard).into_inner();
  if (!pair) return KeyspaceResult<store::KvPair>(ostrel::fail(pair.error()));
  return KeyspaceResult<store::KvPair>(std::move(*pair));
}
}  // namespace

std::optional<KeyspaceResult<store::KvPair>> KeyspaceIter::next() { return unwrap(iter_.next()); }
std::optional<KeyspaceResult<store::KvPair>> KeyspaceIter::next_back() { return unwrap(iter_.next_back()); }

}  // namespace quelm::ostrel
