// The contents of the text-index partition: a BM25 inverted index kept as ordinary backend
// keys. The one definition of its four kinds of key, of every value's bytes, of the decoders
// and their error texts, of the operations that put and delete a record's postings, and of
// the test that tells whether a key belongs to a namespace. Byte layouts:
// docs/derived_index_format.md.
//
// Keys (00 is one zero byte; namespace, token and key are their bytes, unprefixed):
//   posting                 namespace 00 token 00 key
//   document statistics     FF "quelm_text_v3" 00 "doc" 00 namespace 00 key
//   term statistics         FF "quelm_text_v3" 00 "term" 00 namespace 00 token
//   namespace statistics    FF "quelm_text_v3" 00 "ns" 00 namespace
// The separators cannot be confused because namespaces hold only A-Z a-z 0-9 . _ / -, keys
// hold no zero byte (both validated) and tokens only a-z 0-9. No namespace begins with FF,
// so every posting sorts before every statistics key.
//
// Values, in the compact varint serialisation: the node id is one LEB128 varint of its
// 128-bit value (not the 16 fixed bytes of the namespace index).
//
// Pure functions returning fresh values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "db/tokenizer.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

// The 15 bytes every statistics key begins with.
inline constexpr std::string_view kTextStatsPrefix{"\xFFquelm_text_v3\0", 15};

// The value of a posting key: the record, how often the token occurs in its payload and at
// which token positions (ascending).
struct TextPosting {
  NodeId node_id = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  friend bool operator==(const TextPosting&, const TextPosting&) = default;
};

// The value of a document-statistics key: the record and its payload's token count.
struct TextDocStats {
  NodeId node_id = 0;
  uint32_t doc_len = 0;
  friend bool operator==(const TextDocStats&, const TextDocStats&) = default;
};

// The value of a term-statistics key: how many records of the namespace hold the token.
struct TextTermStats {
  uint64_t df = 0;
  friend bool operator==(const TextTermStats&, const TextTermStats&) = default;
};

// The value of a namespace-statistics key: the namespace's records and their total length.
struct TextNamespaceStats {
  uint64_t doc_count = 0;
  uint64_t total_doc_len = 0;
  friend bool operator==(const TextNamespaceStats&, const TextNamespaceStats&) = default;
};

// ---- Keys ----
// The kind of a key of partition text_index, by its first bytes: a key shorter than the
// statistics prefix or not beginning with it is a posting; otherwise, tested in this order, the
// prefix followed by "doc" 00 (at least 19 bytes), "term" 00 (20) or "ns" 00 (18); any other
// statistics key is of no known kind.
enum class TextKeyKind : uint8_t { Posting, DocStats, TermStats, NamespaceStats, UnknownStats };
TextKeyKind text_key_kind(std::string_view key);

std::string posting_key(std::string_view namespace_, std::string_view token, std::string_view key);
// namespace 00 token 00: a prefix scan returns exactly that token's postings in that
// namespace, in record-key order ("ca" does not match the postings of "cat").
std::string posting_prefix(std::string_view namespace_, std::string_view token);
std::string doc_stats_key(std::string_view namespace_, std::string_view key);
std::string term_stats_key(std::string_view namespace_, std::string_view token);
std::string namespace_stats_key(std::string_view namespace_);

// ---- Values ----
// The encoders cannot fail: they append to a growing buffer.
std::string posting_value(NodeId node_id, uint32_t tf, const std::vector<uint32_t>& positions);
std::string doc_stats_value(NodeId node_id, uint32_t doc_len);
std::string term_stats_value(uint64_t df);
std::string namespace_stats_value(uint64_t doc_count, uint64_t total_doc_len);

// The decoders read the fields in order and ignore bytes after the last one. Varints are
// strict (at most 5, 10 or 19 bytes for 32, 64 or 128 bits, no bits beyond the width). A
// failure is Error::Serialization with the text "{label} decode error: {description}", the
// labels being "text posting", "text doc stats", "text term stats" and "text namespace stats".
// A position count is not trusted for allocation: at most 262144 positions are reserved
// ahead, none when fewer bytes remain than the count promises.
Result<TextPosting> decode_posting(std::string_view bytes);
// The same into `out`, whose position list keeps its capacity: a reader of many postings
// allocates once. On failure `out` holds what was read before it.
Status decode_posting_into(std::string_view bytes, TextPosting& out);
Result<TextDocStats> decode_doc_stats(std::string_view bytes);
Result<TextTermStats> decode_term_stats(std::string_view bytes);
Result<TextNamespaceStats> decode_namespace_stats(std::string_view bytes);

// ---- Operations ----
// One put of partition text_index per token of term_counts, in ascending token order, with
// the token's count and positions (an empty list where term_positions has none).
std::vector<BackendWriteOp> posting_ops_from_terms(std::string_view namespace_, std::string_view key,
                                                   NodeId node_id, const TextRecordTerms& terms);
// One delete of partition text_index per distinct token of the payload, ascending. Only the
// postings: the statistics keys are the caller's.
std::vector<BackendWriteOp> posting_delete_ops(std::string_view namespace_, std::string_view key,
                                               std::string_view payload);

// Whether a text-index key belongs to the namespace: a posting when it begins with
// namespace 00; a statistics key when it is the namespace's own statistics key, or a document
// or term statistics key of the namespace.
bool text_index_key_belongs_to_namespace(std::string_view key, std::string_view namespace_);

}  // namespace quelm
