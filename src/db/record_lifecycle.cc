/*
 * Settles what a record write stores and carries a chunk of finished records into the engine.
 * Results of materialize_confidence and a QuarantineState, either copied from a record or read raw
 * from the default partition, are handed to take_written_fields, which moves them into the record
 * along with the caller's input. For chunks, insert_chunk_nodes turns records into nodes and
 * reports through in_flight whether the engine was reached; rebuild_after_failed_chunk is the
 * matching recovery step. Nothing is cached between calls: parents, index size and quarantine
 * state are read afresh.
 */
#include "db/record_lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "base/log.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/record_mapping.h"
#include "db/validation.h"
#include "storage/vstore/node_metadata.h"

namespace quelm {

namespace {

Status check_derived_ancestors(const Embedded& db, const MemoryInput& input, std::span<const std::string> parents) {
  struct Entry {
    std::string key;
    uint32_t generation;
  };
  std::vector<Entry> stack;
  // Pushed in list order, so the last parent is popped (and read) first.
  for (const std::string& p : parents) stack.push_back({p, 1});
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    // Tested before any read, so a record that names itself as a parent is refused even when
    // nothing is stored under its key yet.
    if (e.key == input.key) {
      return fail(Error::validation("derived_from",
                                    fmt::format("derivation cycle detected: '{}' is its own ancestor", input.key)));
    }
    // Direct parents start at 1, so with a limit of 16 a key at generation 16 passes and one at 17
    // fails, whether or not a record exists under it.
    if (e.generation > kMaxDerivationDepth) {
      return fail(Error::validation(
          "derived_from", fmt::format("derivation chain exceeds MAX_DERIVATION_DEPTH ({})", kMaxDerivationDepth)));
    }
    // Expanding a key only once also ends the walk when stored records form a loop that does not
    // include the input's key.
    if (!visited.insert(e.key).second) continue;
    const std::optional<MemoryRecord> found = QUELM_TRY(db.get(input.namespace_, e.key));
    // A missing ancestor merely ends its branch here; a missing direct parent is refused later, by
    // lowest_parent_confidence.
    if (!found) continue;
    for (const std::string& up : found->derived_from) stack.push_back({up, e.generation + 1});
  }
  return ok();
}

Result<float> lowest_parent_confidence(const Embedded& db, const MemoryInput& input,
                                       std::span<const std::string> parents) {
  // Starting at infinity lets the first parent with an ordinary confidence replace it.
  float lowest = std::numeric_limits<float>::infinity();
  for (const std::string& p : parents) {
    const std::optional<MemoryRecord> found = QUELM_TRY(db.get(input.namespace_, p));
    if (!found) {
      return fail(Error::validation("derived_from",
                                    fmt::format("parent '{}' not found in namespace '{}'", p, input.namespace_)));
    }
    // A NaN confidence compares false and is passed over.
    if (found->confidence < lowest) lowest = found->confidence;
  }
  return lowest;
}

Result<ConfidenceFields> derived_confidence(const Embedded& db, const MemoryInput& input,
                                            std::vector<std::string> parents) {
  if (parents.empty()) {
    return fail(Error::validation("derived_from",
                                  "derived records require a non-empty derived_from parent list (V1)"));
  }
  if (input.confidence) {
    return fail(Error::validation(
        "confidence", "derived score is computed from parents; declared scores are not allowed on derived records"));
  }
  // Both reading steps come after the input-only checks, so a malformed request costs no reads.
  // The ancestor walk runs first, so a cycle is reported ahead of a missing parent.
  QUELM_TRY(check_derived_ancestors(db, input, parents));
  const float lowest = QUELM_TRY(lowest_parent_confidence(db, input, parents));
  // Parents at 0.8 and 0.5 give 0.9 x 0.5 = 0.45.
  const float confidence = std::clamp(kDerivedConfidenceFactor * lowest, 0.0f, 1.0f);
  return ConfidenceFields{confidence, ConfidenceClass::Derived, std::move(parents)};
}

}  // namespace

QuarantineState QuarantineState::from_record(const MemoryRecord& record) {
  // Filled by position: the order must match the declaration of QuarantineState. Swapping the two
  // strings or the two times would still compile.
  return {record.quarantined_at_ms, record.quarantine_reason, record.quarantined_by,
          record.quarantine_review_due_ms};
}

std::optional<uint64_t> effective_ttl_ms(const std::map<std::string, uint64_t>& defaults,
                                         std::string_view namespace_, std::optional<uint64_t> ttl_ms) {
  if (ttl_ms) return ttl_ms;
  // The map's default comparator takes only std::string, hence the temporary built from the view.
  const auto it = defaults.find(std::string(namespace_));
  if (it == defaults.end()) return std::nullopt;
  return it->second;
}

Result<uint64_t> materialize_valid_at(std::optional<uint64_t> valid_at_ms, uint64_t created_at_ms) {
  if (!valid_at_ms) return created_at_ms;
  if (*valid_at_ms == 0) {
    return fail(
        Error::validation("valid_at_ms", "must be greater than 0; omit the field to default to created_at_ms"));
  }
  // Stored as given, without comparison to created_at_ms, so a start earlier or later than
  // creation passes.
  return *valid_at_ms;
}

Result<ConfidenceFields> materialize_confidence(const Embedded& db, const MemoryInput& input) {
  // The range check comes first for both classes; the class checks here are the ones the
  // shared validator does not word as writes report them.
  if (input.confidence) {
    QUELM_TRY(validate_confidence_fields(*input.confidence, ConfidenceClass::Asserted, {}));
  }
  // Copied because input is const; an absent list and an empty one are treated alike from here on.
  std::vector<std::string> parents = input.derived_from.value_or(std::vector<std::string>{});
  if (input.confidence_class.value_or(ConfidenceClass::Asserted) == ConfidenceClass::Derived) {
    return derived_confidence(db, input, std::move(parents));
  }
  // This second call passes the parents, which the range check above left out, so that parents on
  // an asserted record are judged too.
  QUELM_TRY(validate_confidence_fields(input.confidence.value_or(1.0f), ConfidenceClass::Asserted, parents));
  return ConfidenceFields{input.confidence.value_or(1.0f), ConfidenceClass::Asserted, {}};
}

Result<std::optional<QuarantineState>> existing_quarantine_fields(const StorageEngine& engine, NodeId id) {
  const std::optional<std::string> raw =
      QUELM_TRY(engine.partitions().get(BackendPartition::Default, node_key(id)));
  if (!raw) return std::nullopt;
  Result<NodeMetadata> metadata = deserialize_node_payload(as_bytes(*raw));
  // A decode failure is deliberately not passed on with QUELM_TRY, unlike the backend read above:
  // an unreadable value counts as not quarantined.
  if (!metadata) return std::nullopt;
  const FieldMap& fields = metadata->fields;
  const auto at = fields.find(record_field::kQuarantinedAtMs);
  const int64_t* at_ms = at == fields.end() ? nullptr : at->second.get_if<FieldKind::Int>();
  // The stored integer is signed; checking it before the cast keeps a negative value from turning
  // into a huge unsigned time.
  if (!at_ms || *at_ms < 1) return std::nullopt;
  QuarantineState state;
  state.quarantined_at_ms = uint64_t(*at_ms);
  state.quarantine_reason = get_string_field(fields, record_field::kQuarantineReason);
  state.quarantined_by = get_string_field(fields, record_field::kQuarantinedBy);
  // A review time of 0 is dropped, but the record still counts as quarantined.
  if (auto due = get_u64_field(fields, record_field::kQuarantineReviewDueMs); due && *due > 0) {
    state.quarantine_review_due_ms = due;
  }
  return state;
}

InsertMode chunk_insert_mode(const Embedded& db, const StorageEngine& engine, size_t chunk_nodes) {
  if (db.config().backend == BackendKind::InMemory) return InsertMode::Incremental;
  // A chunk of 1000 gets Auto against an index of 400 nodes, but Incremental against one of 1000,
  // since equality does not qualify.
  return chunk_nodes > engine.index()->node_count() ? InsertMode::Auto : InsertMode::Incremental;
}

Result<uint64_t> insert_chunk_nodes(const Embedded& db, StorageEngine& engine, std::span<const MemoryRecord> records,
                                    bool replaces, bool& in_flight) {
  std::vector<UnifiedNode> nodes;
  nodes.reserve(records.size());
  for (const MemoryRecord& r : records) nodes.push_back(memory_record_to_node_owned(r));
  BatchInsertOptions options;
  options.skip_existing_check = !replaces;
  options.skip_wal = false;
  options.insert_mode = chunk_insert_mode(db, engine, nodes.size());
  // Set only once the nodes are built, and never cleared here: the caller must pass it in as false
  // to tell a failure before the engine from one after.
  in_flight = true;
  return engine.batch_insert_unsynced(nodes, options);
}

void rebuild_after_failed_chunk(const StorageEngine& engine, std::string_view target, std::string_view message) {
  if (Status r = rebuild_all_derived_families_locked(engine); !r) {
    log_warn(target, message, {{"error", r.error().message()}});
  }
}

// The confidence, class and parents come from `confidence`, not from the raw values in `input`,
// which are ignored. Treat `input` as spent afterwards.
void take_written_fields(MemoryRecord& r, MemoryInput&& input, ConfidenceFields confidence, QuarantineState q) {
  r.confidence = confidence.confidence;
  r.confidence_class = confidence.confidence_class;
  r.derived_from = std::move(confidence.derived_from);
  r.quarantined_at_ms = q.quarantined_at_ms;
  r.quarantine_reason = std::move(q.quarantine_reason);
  r.quarantined_by = std::move(q.quarantined_by);
  r.quarantine_review_due_ms = q.quarantine_review_due_ms;
  r.namespace_ = std::move(input.namespace_);
  r.key = std::move(input.key);
  r.payload = std::move(input.payload);
  r.metadata = std::move(input.metadata);
  r.sparse_vector = std::move(input.sparse_vector);
  const auto nonzero = [](float c) { return c != 0.0f; };
  // An empty vector or one of only zeros, -0.0 included, leaves r.vector untouched, so `r` must
  // arrive without a vector for none to be stored.
  if (input.vector && std::any_of(input.vector->begin(), input.vector->end(), nonzero)) {
    r.vector = std::move(input.vector);
  }
}

}  // namespace quelm
