// The state record of the text index: with which tokeniser and key layout the index was built,
// when, and how many entries of each kind it holds. Stored in partition internal_metadata
// under "text_index_state" in the compact varint serialisation (docs/derived_index_format.md),
// the fields in declaration order: schema_version, tokenizer (a length-prefixed string),
// tokenizer_version, key_format (a string), built_at_ms and the five counts.
//
// Lexical search refuses to run unless the stored state matches what this build writes
// (text_index_state_matches_spec). A text rebuild and the check at open write fresh states;
// the write path adjusts the counts after each committed put or delete while the state
// matches. An absent or mismatching state is never adjusted, only replaced by a rebuild.
//
// The functions take no lock of their own: the write path and the rebuilds call them under the
// engine's derived-index writer lock (storage/engine/cache_layer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rfc3339.h"
#include "model/value.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

inline constexpr std::string_view kTextIndexStateKey = "text_index_state";
inline constexpr uint32_t kTextIndexSchemaVersion = 3;
inline constexpr std::string_view kTextTokenizerName = "lowercase-ascii-alnum";
inline constexpr uint32_t kTextTokenizerVersion = 1;
// 21 characters: the backslash and the zero are two literal characters each time.
inline constexpr std::string_view kTextKeyFormat = "namespace\\0token\\0key";

// The entries a text index holds, as a rebuild counts them.
struct TextIndexCounts {
  uint64_t record_count = 0;
  uint64_t posting_entries = 0;
  uint64_t doc_stats_entries = 0;
  uint64_t term_stats_entries = 0;
  uint64_t namespace_stats_entries = 0;
  friend bool operator==(const TextIndexCounts&, const TextIndexCounts&) = default;
};

// The state record: the layout the entries were written in, when, and their counts.
struct TextIndexState : TextIndexCounts {
  uint32_t schema_version = kTextIndexSchemaVersion;
  std::string tokenizer{kTextTokenizerName};
  uint32_t tokenizer_version = kTextTokenizerVersion;
  std::string key_format{kTextKeyFormat};
  uint64_t built_at_ms = 0;  // wall clock of the rebuild that made the state; 0 before the epoch

  friend bool operator==(const TextIndexState&, const TextIndexState&) = default;
};

// The change one committed write made to the statistics keys. postings_written is the number
// of postings put for the new record (the adjustment does not use it).
struct TextReplaceDeltas {
  uint64_t postings_written = 0;
  int64_t doc_delta = 0;
  int64_t term_delta = 0;
  int64_t namespace_delta = 0;
  friend bool operator==(const TextReplaceDeltas&, const TextReplaceDeltas&) = default;
};

// A state of this build's tokeniser and key layout holding `counts`.
TextIndexState fresh_text_index_state(const TextIndexCounts& counts, uint64_t built_at_ms = unix_ms_now());

// Whether the first four fields are exactly what this build writes; the counts are not
// compared (the audit does that).
bool text_index_state_matches_spec(const TextIndexState& state);

std::string encode_text_index_state(const TextIndexState& state);
// Strict varints, strings must be UTF-8, bytes after the tenth field are ignored. A failure is
// Error::Serialization with the decoder's own description.
Result<TextIndexState> decode_text_index_state(std::string_view bytes);

// None when the key is absent; a backend error is returned unchanged.
Result<std::optional<TextIndexState>> load_text_index_state(const StorageBackend& backend);
// One put of the encoded state; a read-only engine refuses it (put_to_partition).
Status write_text_index_state(StorageBackend& backend, bool read_only, const TextIndexState& state);

// After a write's batch has committed: a matching state's record_count and posting_entries
// move by the replaced and the new record (either may be null; posting_entries by the number
// of distinct tokens of each payload, the old one taken off first), then the three statistics
// counts by the deltas (with neither record, only the term and namespace ones), all
// saturating at 0 and 2^64 - 1, and the state is written back. An absent or mismatching state
// is left alone and nothing is written.
Status adjust_text_index_state_after_replace(StorageBackend& backend, bool read_only, const MemoryRecord* old_record,
                                             const MemoryRecord* new_record, const TextReplaceDeltas& deltas);

// The same, for a caller that has tokenised the payloads already: the distinct token counts of
// the old and the new record, none where there is no such record.
Status adjust_text_index_state(StorageBackend& backend, bool read_only, std::optional<uint64_t> old_distinct_tokens,
                               std::optional<uint64_t> new_distinct_tokens, const TextReplaceDeltas& deltas);

// The state adjust_text_index_state would write, for a caller that writes it itself (in the
// batch of the write it counts); none when `state` is absent or mismatching.
std::optional<TextIndexState> text_index_state_after(std::optional<TextIndexState> state,
                                                    std::optional<uint64_t> old_distinct_tokens,
                                                    std::optional<uint64_t> new_distinct_tokens,
                                                    const TextReplaceDeltas& deltas);

}  // namespace quelm
