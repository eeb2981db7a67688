/*
 * Builds the keys and values of the text-index partition, reads the values back, and turns a
 * record's tokens into backend writes. Keys are parts joined by zero bytes, with statistics keys
 * set apart by a leading prefix that the classifying functions test first. Each value is a run of
 * varints with no field tags, so an encoder and its reader agree only through the order of their
 * calls. Decoding passes through small readers that stop at the first failed field, and the public
 * decoders put the kind of value into the error text.
 */
#include "db/text_index_keys.h"

#include <algorithm>

#include "base/codec.h"
#include "db/key_parts.h"

namespace quelm {

namespace {

// The most positions a posting decoder reserves before it has read them.
constexpr size_t kMaxReservedPositions = 262144;

// The prefix already ends in a zero byte, so the first part follows it directly, as in prefix,
// "ns", 00, namespace.
std::string stats_key(std::initializer_list<std::string_view> parts) {
  std::string out(kTextStatsPrefix);
  append_zero_joined(out, parts);
  return out;
}

std::string to_string(const Bytes& b) { return std::string(as_chars(b)); }

// The position count precedes the positions because the reader has no other way to know where the
// list ends. posting_ops_from_terms writes the same layout by hand, so a change of field order
// must be made there and in read_posting_into as well.
void encode_posting(Encoder& enc, NodeId node_id, uint32_t tf, const std::vector<uint32_t>& positions) {
  enc.varint128(node_id);
  enc.varint(tf);
  enc.varint(positions.size());
  for (uint32_t p : positions) enc.varint(p);
}

// Into `posting`, whose position list is emptied first and keeps its capacity.
Status read_posting_into(Decoder& dec, TextPosting& posting) {
  // Needed because the caller may pass a posting that still holds the positions of an earlier
  // decode, and the loop below only appends.
  posting.positions.clear();
  posting.node_id = QUELM_TRY(dec.varint128());
  posting.tf = QUELM_TRY(dec.varint32());
  const uint64_t count = QUELM_TRY(dec.varint64());
  // Every position takes at least one byte, so a count beyond the remaining bytes cannot be
  // met; it is left to fail on the bytes rather than trusted for an allocation.
  if (count <= dec.remaining()) posting.positions.reserve(std::min<uint64_t>(count, kMaxReservedPositions));
  // The count itself is never rejected. A value promising 1000 positions with 3 bytes left fails
  // here, at the latest on the fourth read, when the bytes have run out.
  for (uint64_t i = 0; i < count; ++i) posting.positions.push_back(QUELM_TRY(dec.varint32()));
  return ok();
}

Result<TextPosting> read_posting(Decoder& dec) {
  TextPosting posting;
  QUELM_TRY(read_posting_into(dec, posting));
  return posting;
}

Result<TextDocStats> read_doc_stats(Decoder& dec) {
  TextDocStats stats;
  stats.node_id = QUELM_TRY(dec.varint128());
  stats.doc_len = QUELM_TRY(dec.varint32());
  return stats;
}

Result<TextTermStats> read_term_stats(Decoder& dec) { return TextTermStats{QUELM_TRY(dec.varint64())}; }

Result<TextNamespaceStats> read_namespace_stats(Decoder& dec) {
  TextNamespaceStats stats;
  stats.doc_count = QUELM_TRY(dec.varint64());
  stats.total_doc_len = QUELM_TRY(dec.varint64());
  return stats;
}

// Runs one reader over the bytes and labels its failure.
template <class T>
Result<T> decode_labelled(std::string_view label, std::string_view bytes, Result<T> (*read)(Decoder&)) {
  // Success means that the reader got its fields; nothing here asks whether bytes remain after
  // them.
  Decoder dec(as_bytes(bytes));
  Result<T> value = read(dec);
  if (!value) return fail(serde_msg_error(label, value.error()));
  return value;
}

}  // namespace

std::string posting_key(std::string_view namespace_, std::string_view token, std::string_view key) {
  return zero_joined({namespace_, token, key});
}

std::string posting_prefix(std::string_view namespace_, std::string_view token) {
  // The empty third part is there for the separator it brings: "app" and "cat" give app 00 cat 00,
  // where two parts would end in "cat" and also match the postings of "cats".
  return zero_joined({namespace_, token, {}});
}

std::string doc_stats_key(std::string_view namespace_, std::string_view key) {
  return stats_key({"doc", namespace_, key});
}

std::string term_stats_key(std::string_view namespace_, std::string_view token) {
  return stats_key({"term", namespace_, token});
}

// The namespace ends this key with no zero byte after it, which is why
// text_index_key_belongs_to_namespace compares it whole instead of as a terminated prefix.
std::string namespace_stats_key(std::string_view namespace_) { return stats_key({"ns", namespace_}); }

std::string posting_value(NodeId node_id, uint32_t tf, const std::vector<uint32_t>& positions) {
  Encoder enc;
  encode_posting(enc, node_id, tf, positions);
  return to_string(enc.buf());
}

std::string doc_stats_value(NodeId node_id, uint32_t doc_len) {
  Encoder enc;
  enc.varint128(node_id);
  enc.varint(doc_len);
  return to_string(enc.buf());
}

std::string term_stats_value(uint64_t df) {
  Encoder enc;
  enc.varint(df);
  return to_string(enc.buf());
}

std::string namespace_stats_value(uint64_t doc_count, uint64_t total_doc_len) {
  Encoder enc;
  enc.varint(doc_count);
  enc.varint(total_doc_len);
  return to_string(enc.buf());
}

Result<TextPosting> decode_posting(std::string_view bytes) {
  return decode_labelled<TextPosting>("text posting", bytes, read_posting);
}

// Does not go through decode_labelled, which hands back a fresh value and would lose the caller's
// buffer. The label is therefore repeated and has to stay equal to the one in decode_posting.
Status decode_posting_into(std::string_view bytes, TextPosting& out) {
  Decoder dec(as_bytes(bytes));
  Status read = read_posting_into(dec, out);
  if (!read) return fail(serde_msg_error("text posting", read.error()));
  return ok();
}

Result<TextDocStats> decode_doc_stats(std::string_view bytes) {
  return decode_labelled<TextDocStats>("text doc stats", bytes, read_doc_stats);
}

Result<TextTermStats> decode_term_stats(std::string_view bytes) {
  return decode_labelled<TextTermStats>("text term stats", bytes, read_term_stats);
}

Result<TextNamespaceStats> decode_namespace_stats(std::string_view bytes) {
  return decode_labelled<TextNamespaceStats>("text namespace stats", bytes, read_namespace_stats);
}

std::vector<BackendWriteOp> posting_ops_from_terms(std::string_view namespace_, std::string_view key,
                                                   NodeId node_id, const TextRecordTerms& terms) {
  // Gives the reference `list` below something to bind to when a token has no positions, without
  // copying the lists of tokens that do.
  static const std::vector<uint32_t> kNoPositions;
  std::vector<BackendWriteOp> ops;
  ops.reserve(terms.term_counts.size());
  // Every value begins with the same node id, encoded once.
  Bytes value;
  // The encoder writes into `value` itself, so the size taken next is the length of the id alone:
  // 1 byte for id 5, 2 bytes for id 300.
  Encoder(value).varint128(node_id);
  const size_t id_size = value.size();
  // Both maps hold their tokens in the same order, so one walk pairs them without lookups.
  auto positions = terms.term_positions.begin();
  // The position iterator only moves forward. With counts for "a", "c" and positions for "a", "b",
  // "c", it stands on "a" for the first token, then skips "b" to reach "c".
  for (const auto& [token, count] : terms.term_counts) {
    while (positions != terms.term_positions.end() && positions->first < token) ++positions;
    const bool has_positions = positions != terms.term_positions.end() && positions->first == token;
    const std::vector<uint32_t>& list = has_positions ? positions->second : kNoPositions;
    // Cuts off the previous token's fields and keeps the id. Without it each value would also
    // carry the fields of the tokens before it, and decoders would read the first token's.
    value.resize(id_size);
    Encoder enc(value);
    enc.varint(count);
    enc.varint(list.size());
    for (uint32_t p : list) enc.varint(p);
    ops.emplace_back(
        BackendWriteOp::put(BackendPartition::TextIndex, posting_key(namespace_, token, key), to_string(value)));
  }
  return ops;
}

std::vector<BackendWriteOp> posting_delete_ops(std::string_view namespace_, std::string_view key,
                                               std::string_view payload) {
  std::vector<BackendWriteOp> ops;
  // The keys are recomputed from the payload, not looked up, so it must be the payload the
  // postings were written from. A token found only in the stored version would keep its posting.
  for (const std::string& token : unique_tokens(payload)) {
    ops.push_back(BackendWriteOp::del(BackendPartition::TextIndex, posting_key(namespace_, token, key)));
  }
  return ops;
}

bool text_index_key_belongs_to_namespace(std::string_view key, std::string_view namespace_) {
  if (!key.starts_with(kTextStatsPrefix)) return begins_with_terminated(key, {namespace_});
  const std::string_view rest = key.substr(kTextStatsPrefix.size());
  // The first two forms have another part after the namespace, so its terminator keeps "app" from
  // matching "app2". In the third, substr(3) skips "ns" and its zero byte, and the remainder must
  // equal the namespace.
  return begins_with_terminated(rest, {"term", namespace_}) || begins_with_terminated(rest, {"doc", namespace_}) ||
         (begins_with_terminated(rest, {"ns"}) && rest.substr(3) == namespace_);
}

TextKeyKind text_key_kind(std::string_view key) {
  using namespace std::string_view_literals;
  if (!key.starts_with(kTextStatsPrefix)) return TextKeyKind::Posting;
  const std::string_view rest = key.substr(kTextStatsPrefix.size());
  // The sv suffix keeps the zero byte in the literal, making it 4 bytes long. As a plain C string
  // it would end at "doc" and accept any longer word beginning with those letters.
  if (rest.starts_with("doc\0"sv)) return TextKeyKind::DocStats;
  if (rest.starts_with("term\0"sv)) return TextKeyKind::TermStats;
  if (rest.starts_with("ns\0"sv)) return TextKeyKind::NamespaceStats;
  return TextKeyKind::UnknownStats;
}

}  // namespace quelm
