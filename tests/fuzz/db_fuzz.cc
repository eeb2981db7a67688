// The record layer's readers of stored bytes: the four text-index values and the state
// records of the namespace/payload, sparse and text indexes.
#include <string>

#include "db/derived_index_state.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "fuzz_target.h"

namespace quelm::fuzz::db_fuzz {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A decoded value encodes to bytes that decode to the same value. (Not to the input's bytes:
// the decoders accept varints with redundant zero groups, which the encoders never write.)
template <class T, class Decode, class Encode>
void check_round_trip(std::string_view input, Decode decode, Encode encode) {
  const Result<T> value = decode(input);
  if (!value) {
    QUELM_FUZZ_CHECK(value.error().code() == ErrorCode::Serialization);
    return;
  }
  const Result<T> again = decode(encode(*value));
  QUELM_FUZZ_CHECK(again.has_value() && *again == *value);
}

}  // namespace

QUELM_FUZZ_TARGET(derived_values) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_round_trip<TextPosting>(in, decode_posting,
                                [](const TextPosting& p) { return posting_value(p.node_id, p.tf, p.positions); });
  check_round_trip<TextDocStats>(in, decode_doc_stats,
                                 [](const TextDocStats& d) { return doc_stats_value(d.node_id, d.doc_len); });
  check_round_trip<TextTermStats>(in, decode_term_stats, [](const TextTermStats& t) { return term_stats_value(t.df); });
  check_round_trip<TextNamespaceStats>(in, decode_namespace_stats, [](const TextNamespaceStats& n) {
    return namespace_stats_value(n.doc_count, n.total_doc_len);
  });
  check_round_trip<DerivedIndexState>(in, decode_derived_index_state, encode_derived_index_state);
  check_round_trip<SparseIndexState>(in, decode_sparse_index_state, encode_sparse_index_state);
  check_round_trip<TextIndexState>(in, decode_text_index_state, encode_text_index_state);
}

QUELM_FUZZ_SEEDS(derived_values) {
  const NodeId max_id = ~NodeId{0};
  return {
      bytes_of(posting_value(1, 2, {0, 5})),
      bytes_of(posting_value(max_id, UINT32_MAX, {0, 1, 2, 300, UINT32_MAX})),
      bytes_of(doc_stats_value(make_u128(0x1bc1c583d268e829ULL, 7), 50)),
      bytes_of(term_stats_value(300)),
      bytes_of(namespace_stats_value(UINT64_MAX, 12345)),
      bytes_of(encode_derived_index_state({1, 1700000000000, 3, 3, 30})),
      bytes_of(encode_sparse_index_state({1, 1700000000000, 3, 60})),
      bytes_of(encode_text_index_state(fresh_text_index_state({3, 40, 3, 25, 1}, 1700000000000))),
  };
}

}  // namespace quelm::fuzz::db_fuzz
