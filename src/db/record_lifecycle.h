// The life-cycle attributes of a record write: the rules that turn what a writer asks for
// (time to live, start of validity, confidence and its parents, quarantine) into what is
// stored. put uses all of them, batch put the confidence rule, bulk import the raw quarantine
// read; batch put and bulk import share the engine step of a chunk.
//
// Thread-safety: pure functions, except materialize_confidence, which reads parent records
// through the handle's get (and so sees other writers' records as each read finds them), and
// existing_quarantine_fields, which reads the backend. Neither takes a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/value.h"
#include "storage/engine/engine_options.h"

namespace quelm {

class StorageEngine;
class Embedded;

// The deepest ancestor generation of a derived record; direct parents are generation 1.
inline constexpr uint32_t kMaxDerivationDepth = 16;
// A derived record's confidence is this factor times its lowest direct parent's, in f32.
inline constexpr float kDerivedConfidenceFactor = 0.9f;

// The four quarantine fields of one record; quarantined_at_ms is present exactly when the
// record is quarantined.
struct QuarantineState {
  std::optional<uint64_t> quarantined_at_ms;
  std::optional<std::string> quarantine_reason;
  std::optional<std::string> quarantined_by;
  std::optional<uint64_t> quarantine_review_due_ms;

  static QuarantineState from_record(const MemoryRecord& record);
  friend bool operator==(const QuarantineState&, const QuarantineState&) = default;
};

// The time to live of a write: the caller's (0 included: expires at once), else the
// namespace's default (exact byte match), else none (never expires).
std::optional<uint64_t> effective_ttl_ms(const std::map<std::string, uint64_t>& defaults,
                                         std::string_view namespace_, std::optional<uint64_t> ttl_ms);

// The start of validity: the caller's when above 0, created_at_ms when absent; 0 is refused
// (Validation "valid_at_ms").
Result<uint64_t> materialize_valid_at(std::optional<uint64_t> valid_at_ms, uint64_t created_at_ms);

struct ConfidenceFields {
  float confidence = 1.0f;
  ConfidenceClass confidence_class = ConfidenceClass::Asserted;
  std::vector<std::string> derived_from;
  friend bool operator==(const ConfidenceFields&, const ConfidenceFields&) = default;
};

// The confidence, class and parents a write stores. Checks, in order: a declared confidence
// must be finite and in [0, 1]. Asserted (or no class): no parents (an empty list passes),
// the declared confidence or 1.0. Derived: parents required, no declared confidence; then a
// walk of the ancestors (depth first, a stack of (key, generation), each key read once) fails
// on the record's own key (a cycle) and on a generation beyond kMaxDerivationDepth, checked in
// that order for every entry popped, so a key met again deeper still fails the depth check;
// then every direct parent must be visible in the input's namespace, and the confidence is
// kDerivedConfidenceFactor x the lowest parent confidence (NaN passed over) in f32, clamped
// to [0, 1]. The parent list is stored as given, duplicates included. Every read is a
// db.get in the input's namespace; its error is the result.
Result<ConfidenceFields> materialize_confidence(const Embedded& db, const MemoryInput& input);

// The quarantine fields of the node stored under `id`, read from the default partition without
// the engine's node read: no expiry check, no namespace or key check. None when nothing is
// stored, the value does not decode, or "__quelm_quarantined_at_ms" is not an integer of at
// least 1. Only the backend's read error is returned.
Result<std::optional<QuarantineState>> existing_quarantine_fields(const StorageEngine& engine, NodeId id);

// How a chunk of `chunk_nodes` record writes enters the vector index. A persistent kind lets a
// chunk larger than the index rebuild it (built on every core) rather than add its nodes one by
// one; but a rebuild costs the whole index, so a chunk no larger than the index is added to it:
// otherwise a load of n records into an index of m would rebuild it once per chunk, about
// (m + n) * n / chunk node insertions instead of n.
InsertMode chunk_insert_mode(const Embedded& db, const StorageEngine& engine, size_t chunk_nodes);

// The nodes of a chunk of record writes (put_batch's chunk, an import's group) in one engine
// batch insert, logged and not synced: the log sequence to sync through is returned, for the
// caller to wait on once it lets the writer lock go. `replaces` says whether a node may already
// be stored under one of the records' ids: the engine then looks the old versions up, or their
// vector-store records, index entries and counts would stay behind. The nodes carry every
// per-record attribute of a single put's node (memory_record_to_node_owned) and are freed
// before the call returns. `in_flight` is set before the engine is reached: from then on the
// records may be stored without their derived entries, which the caller owes.
Result<uint64_t> insert_chunk_nodes(const Embedded& db, StorageEngine& engine, std::span<const MemoryRecord> records,
                                    bool replaces, bool& in_flight);

// After a chunk of record writes failed once it reached the engine: its records may be stored
// without their derived entries (or with a part of them), unlisted and unsearchable, or listed
// by their old versions, until someone rebuilt by hand, so every derived family is rebuilt; the
// caller holds the writer lock. A failed rebuild is only warned (`target`, `message`): the
// chunk's own error is what the caller returns.
void rebuild_after_failed_chunk(const StorageEngine& engine, std::string_view target, std::string_view message);

// A chunk of at least this many records hands the allocator's free pages back once written
// (return_free_heap): its nodes and derived entries are tens of thousands of small buffers freed
// between blocks that stay, which would otherwise stay resident, chunk after chunk. A smaller
// write is not worth the walk of the allocator's free lists.
inline constexpr size_t kReturnHeapAfterRecords = 256;

// Moves what a write stores as given into `r`: the confidence and quarantine fields, the
// namespace, key, payload, metadata, sparse vector and the vector, which is stored only when
// a component is not 0 (an all-zero vector is stored as none; a NaN counts as not zero). The
// caller sets the id, times, version, expiry and validity.
void take_written_fields(MemoryRecord& r, MemoryInput&& input, ConfidenceFields confidence, QuarantineState q);

}  // namespace quelm
