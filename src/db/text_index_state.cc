/*
 * Keeps the text index's state record: encodes it, loads and stores it under one metadata key, and
 * moves its counts along with record writes. The adjusting functions form a chain in which
 * payloads are reduced to distinct token counts, the stored state is loaded,
 * text_index_state_after computes the new one without touching the backend, and the result is
 * written back. That is a read followed by a separate write, so two adjustments running at once
 * could lose one of the changes unless the caller holds a lock.
 */
#include "db/text_index_state.h"

#include "base/codec.h"
#include "db/saturating.h"
#include "db/tokenizer.h"
#include "storage/engine/partition_writes.h"

namespace quelm {

TextIndexState fresh_text_index_state(const TextIndexCounts& counts, uint64_t built_at_ms) {
  TextIndexState state;
  // Assigns only the base part, the five counts; the layout fields keep their default
  // initialisers, which are the values text_index_state_matches_spec compares with.
  static_cast<TextIndexCounts&>(state) = counts;
  state.built_at_ms = built_at_ms;
  return state;
}

// Tests for equality, not for a minimum, so a state with a higher schema version is refused just
// like an older one.
bool text_index_state_matches_spec(const TextIndexState& state) {
  return state.schema_version == kTextIndexSchemaVersion && state.tokenizer == kTextTokenizerName &&
         state.tokenizer_version == kTextTokenizerVersion && state.key_format == kTextKeyFormat;
}

// The fields carry no names or tags, so this order has to stay the same as in
// decode_text_index_state.
std::string encode_text_index_state(const TextIndexState& state) {
  Encoder enc;
  enc.varint(state.schema_version);
  enc.string(state.tokenizer);
  enc.varint(state.tokenizer_version);
  enc.string(state.key_format);
  enc.varint(state.built_at_ms);
  enc.varint(state.record_count);
  enc.varint(state.posting_entries);
  enc.varint(state.doc_stats_entries);
  enc.varint(state.term_stats_entries);
  enc.varint(state.namespace_stats_entries);
  return std::string(as_chars(enc.buf()));
}

Result<TextIndexState> decode_text_index_state(std::string_view bytes) {
  Decoder dec(as_bytes(bytes));
  TextIndexState state;
  state.schema_version = QUELM_TRY(dec.varint32());
  state.tokenizer = QUELM_TRY(dec.string());
  state.tokenizer_version = QUELM_TRY(dec.varint32());
  state.key_format = QUELM_TRY(dec.string());
  state.built_at_ms = QUELM_TRY(dec.varint64());
  state.record_count = QUELM_TRY(dec.varint64());
  state.posting_entries = QUELM_TRY(dec.varint64());
  state.doc_stats_entries = QUELM_TRY(dec.varint64());
  state.term_stats_entries = QUELM_TRY(dec.varint64());
  state.namespace_stats_entries = QUELM_TRY(dec.varint64());
  return state;
}

Result<std::optional<TextIndexState>> load_text_index_state(const StorageBackend& backend) {
  const std::optional<std::string> bytes =
      QUELM_TRY(backend.get(BackendPartition::InternalMetadata, kTextIndexStateKey));
  // An absent key is a normal answer, while bytes that do not decode are an error, so callers can
  // tell an index without a state from a damaged state.
  if (!bytes) return std::nullopt;
  return QUELM_TRY(decode_text_index_state(*bytes));
}

Status write_text_index_state(StorageBackend& backend, bool read_only, const TextIndexState& state) {
  return put_to_partition(backend, read_only, BackendPartition::InternalMetadata, kTextIndexStateKey,
                          encode_text_index_state(state));
}

std::optional<TextIndexState> text_index_state_after(std::optional<TextIndexState> state,
                                                    std::optional<uint64_t> old_distinct_tokens,
                                                    std::optional<uint64_t> new_distinct_tokens,
                                                    const TextReplaceDeltas& deltas) {
  if (!state || !text_index_state_matches_spec(*state)) return std::nullopt;
  // The count moves only when a record appears or disappears. With both present the write replaced
  // a record, and neither this line nor the next applies.
  if (old_distinct_tokens && !new_distinct_tokens) state->record_count = saturating_sub(state->record_count, 1);
  if (!old_distinct_tokens && new_distinct_tokens) state->record_count = saturating_add(state->record_count, 1);
  // With 10 entries, a record going from 4 distinct tokens to 6 gives 10 - 4 + 6 = 12. If the
  // stored count were only 3, the subtraction would stop at 0 and the result would be 6, not a
  // wrapped number.
  state->posting_entries = saturating_add(saturating_sub(state->posting_entries, old_distinct_tokens.value_or(0)),
                                          new_distinct_tokens.value_or(0));
  // Without a record (the expiry purge's statistics pass) the document statistics stay.
  if (old_distinct_tokens || new_distinct_tokens) {
    state->doc_stats_entries = saturating_apply(state->doc_stats_entries, deltas.doc_delta);
  }
  state->term_stats_entries = saturating_apply(state->term_stats_entries, deltas.term_delta);
  state->namespace_stats_entries = saturating_apply(state->namespace_stats_entries, deltas.namespace_delta);
  return state;
}

Status adjust_text_index_state(StorageBackend& backend, bool read_only, std::optional<uint64_t> old_distinct_tokens,
                               std::optional<uint64_t> new_distinct_tokens, const TextReplaceDeltas& deltas) {
  // A failed load or decode returns here, before anything is written.
  std::optional<TextIndexState> state = text_index_state_after(QUELM_TRY(load_text_index_state(backend)),
                                                               old_distinct_tokens, new_distinct_tokens, deltas);
  // Success, not an error: the write goes through without a usable state. It also means that a
  // read-only handle is refused only when there is a state to write.
  if (!state) return ok();
  return write_text_index_state(backend, read_only, *state);
}

Status adjust_text_index_state_after_replace(StorageBackend& backend, bool read_only, const MemoryRecord* old_record,
                                             const MemoryRecord* new_record, const TextReplaceDeltas& deltas) {
  // None and zero differ here. A record whose payload yields no tokens gives 0 and still counts as
  // a record, whereas a null pointer gives none; adding such a record raises record_count by 1 and
  // posting_entries by 0.
  const auto distinct = [](const MemoryRecord* r) -> std::optional<uint64_t> {
    if (!r) return std::nullopt;
    return token_counts(r->payload).size();
  };
  return adjust_text_index_state(backend, read_only, distinct(old_record), distinct(new_record), deltas);
}

}  // namespace quelm
