/*
 * Collects writes for one database and commits them under a single sequence number. The commit
 * checks the batch, then, with the journal writer and the sequence gate held, draws the number,
 * writes the journal record, persists it if asked, fills the memtables and publishes the number.
 * Once the writer is released it may ask for a journal rotation, charges the memory to the write
 * buffer and applies backpressure. A failed journal write or persist poisons the database, so
 * later commits are refused.
 */
#include "store/ostrel/write_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/journal/rotation.h"
#include "store/ostrel/keyspace.h"
#include "store/ostrel/log_targets.h"
#include "store/ostrel/write_buffer.h"

namespace quelm::ostrel {

namespace {
IoError invalid_batch(std::string message) { return IoError::other(std::move(message), "InvalidInput"); }

KeyspaceStatus check(const std::vector<batch::Item>& items, size_t count) {
  if (count > UINT32_MAX) return ostrel::fail(invalid_batch(fmt::format("a batch holds at most {} items", UINT32_MAX)));
  for (const batch::Item& item : items) {
    if (item.key.empty() || item.key.size() > store::kMaxUserKeyLen) {
      return ostrel::fail(invalid_batch(
          fmt::format("key of {} bytes: keys are 1 to {} bytes long", item.key.size(), store::kMaxUserKeyLen)));
    }
  }
  return {};
}

// Each keyspace the batch touches, once, in the order of first appearance.
std::vector<Keyspace> touched(const std::vector<batch::Item>& items) {
  std::vector<Keyspace> out;
  for (const batch::Item& item : items) {
    if (std::find(out.begin(), out.end(), item.keyspace) == out.end()) out.push_back(item.keyspace);
  }
  return out;
}

void poison_after(const PoisonSignal& poison, const Error& e) {
  log_error(kBatchTarget,
            fmt::format("persist failed, which is a FATAL, and possibly hardware-related, failure: {}", e.debug()));
  poison.set(e);
}
}  // namespace

WriteBatch::WriteBatch(Database db) : db_(std::move(db)) {
  if (!db_.inner().config.manual_journal_persist) durability_ = journal::PersistMode::Buffer;
}

WriteBatch& WriteBatch::insert(const Keyspace& keyspace, ByteView key, ByteView value) {
  items_.push_back(batch::Item::make(keyspace, key, value, store::ValueType::Value));
  return *this;
}
WriteBatch& WriteBatch::remove(const Keyspace& keyspace, ByteView key) {
  items_.push_back(batch::Item::make(keyspace, key, {}, store::ValueType::Tombstone));
  return *this;
}
WriteBatch& WriteBatch::remove_weak(const Keyspace& keyspace, ByteView key) {
  items_.push_back(batch::Item::make(keyspace, key, {}, store::ValueType::WeakTombstone));
  return *this;
}

KeyspaceStatus WriteBatch::commit() && {
  if (items_.empty()) return {};
  QUELM_TRY(check(items_, count_for_test_.value_or(items_.size())));
  const DatabaseInner& state = db_.inner();
  const SupervisorInner& sup = *state.supervisor;
  std::vector<journal::BatchItem> records;
  records.reserve(items_.size());
  // The records hold views into the items' buffers, so items_ must stay unchanged until the
  // journal write is done.
  for (const batch::Item& item : items_) {
    records.push_back({item.keyspace.id(), item.key.view(), item.value.view(), item.value_type});
  }

  log_event(LogLevel::Trace, kBatchTarget, "batch: Acquiring journal writer");
  uint64_t before = 0, after = 0;
  const auto apply = [&](journal::Writer& writer) -> KeyspaceResult<uint64_t> {
    // Checked with the journal writer held, so a commit that waited behind a failing one sees the
    // poison it set and draws no number.
    if (state.poison.is_set()) return ostrel::fail(state.poison.refusal());
    before = writer.batch_bytes();
    // Map before gate: Database::keyspace holds the map while its meta write takes the gate.
    const std::shared_lock map(sup.keyspace_map->mu);
    // Held until apply returns, so no other writer going through the gate can draw or publish a
    // number between this draw and the publishing below.
    std::unique_lock gate = sup.seqno_gate->enter();
    const uint64_t seqno = QUELM_TRY(sup.seqno.next());
    if (auto w = writer.write_batch(records, seqno); !w) {
      poison_after(state.poison, w.error());
      return ostrel::fail(write_in_doubt(w.error()));
    }
    after = writer.batch_bytes();
    // Persisting comes before the memtables, so a failed persist returns with none of the batch
    // inserted there. An empty durability_ skips the step.
    if (durability_) {
      if (auto p = writer.persist(*durability_); !p) {
        poison_after(state.poison, p.error());
        return ostrel::fail(write_in_doubt(p.error()));
      }
    }
    log_event(LogLevel::Trace, kBatchTarget, fmt::format("Applying batch (size={}) to memtable(s)", items_.size()));
    uint64_t total = 0;
    for (const batch::Item& item : items_) {
      const auto inserted = item.keyspace.tree().tree().append_entry(
          store::InternalValue{store::InternalKey(item.key, seqno, item.value_type), item.value});
      total += inserted.memory_charge;
    }
    // Published only once every item is in its memtable, or a reader could see half a batch. Both
    // counters hold one past the batch's number: 41 gives 42, and fetch_max leaves a higher value
    // alone.
    sup.visible_seqno.fetch_max(seqno + 1);
    sup.written_seqno.fetch_max(seqno + 1);
    return total;
  };
  // with_writer can fail by itself or hand back apply's own result; and_then folds the two layers
  // into one.
  const uint64_t total = QUELM_TRY(sup.journal->with_writer(apply).and_then([](auto r) { return r; }));
  log_event(LogLevel::Trace, kBatchTarget, "batch: Freed journal writer");
  // A Flush with no memtable queued rotates the journal (handle_flush); never waits.
  if (journal::write_asks_rotation(*sup.journal_manager, before, after, sup.db_config.journal_rotation_threshold)) {
    (void)items_.front().keyspace.inner()->message_sender().try_send(worker_message::Flush{});
  }

  sup.write_buffer_manager.allocate(total);
  KeyspaceStatus throttled;
  // Runs to the end even after a failure, so that every touched keyspace gets its size check; the
  // first failure is the one returned.
  for (const Keyspace& keyspace : touched(items_)) {
    if (keyspace.tree().tree().active_memtable()->size() > keyspace.options().max_memtable_size) {
      keyspace.request_rotation();
    }
    if (auto t = keyspace.local_backpressure(); !t && throttled) throttled = t;
  }
  if (!throttled) return throttled;
  return write_buffer_backpressure(*items_.front().keyspace.inner());
}

}  // namespace quelm::ostrel
