// The lexical leg of search: BM25 over the text index of one namespace.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/id_index.h"
#include "base/utf8.h"
#include "db/bm25.h"
#include "db/embedded.h"
#include "db/phrase.h"
#include "db/rank_fusion.h"
#include "db/search_legs.h"
#include "db/text_index_keys.h"
#include "db/text_index_state.h"
#include "db/text_stats.h"
#include "db/tokenizer.h"
#include "model/metrics.h"

namespace quelm {

namespace {

constexpr std::string_view kLexicalSchemaText =
    "text_query requires text_index schema v3; reopen writable or run rebuild_index";

// The index must have been built by this tokeniser and key layout. A state that cannot be read
// is a storage fault and is returned as one: reporting it as a missing index would send the
// caller to rebuild an index that may be whole.
Status check_lexical_index_state(const StorageBackend& backend) {
  const std::optional<TextIndexState> state = QUELM_TRY(load_text_index_state(backend));
  if (!state) return fail(Error::not_found("text_index", "bm25"));
  if (!text_index_state_matches_spec(*state)) return fail(Error::validation("text_index_schema", std::string(kLexicalSchemaText)));
  return {};
}

// What the scoring pass keeps per candidate, in plain arrays indexed by the candidate's number
// (the order of its first posting), so that scoring a posting allocates nothing: a query of
// common words has tens of thousands of candidates and reads ten of them.
class LexicalScoring {
 public:
  LexicalScoring(size_t term_count, size_t expected, bool keep_positions)
      : numbers_(expected), term_words_((term_count + 63) / 64), keep_positions_(keep_positions) {
    ids_.reserve(expected);
    scores_.reserve(expected);
    keys_.reserve(expected);
    term_bits_.reserve(expected * term_words_);
  }

  // The candidate of `id`, made on its first posting with that posting's key.
  uint32_t candidate(NodeId id, std::string_view key) {
    const auto [number, fresh] = numbers_.insert(id);
    if (fresh) {
      ids_.push_back(id);
      scores_.push_back(0.0f);
      keys_.push_back(key);
      term_bits_.resize(term_bits_.size() + term_words_);
      if (keep_positions_) positions_.emplace_back();
    }
    return number;
  }
  // Adds the share of the plan's `term`-th term, in the plan's order (the float sum's order).
  void add(uint32_t number, size_t term, float share) {
    scores_[number] += share;
    term_bits_[number * term_words_ + term / 64] |= uint64_t{1} << (term % 64);
  }
  TokenPositions& positions(uint32_t number) { return positions_[number]; }

  size_t size() const { return ids_.size(); }
  NodeId id(uint32_t number) const { return ids_[number]; }
  float score(uint32_t number) const { return scores_[number]; }
  std::string_view key(uint32_t number) const { return keys_[number]; }
  bool scored_by(uint32_t number, size_t term) const {
    return (term_bits_[number * term_words_ + term / 64] >> (term % 64)) & 1;
  }
  const TokenPositions& positions(uint32_t number) const { return positions_[number]; }

  // The hit order (score descending with NaN last, key, node id), by the key their postings carry.
  bool before(uint32_t a, uint32_t b) const {
    const float sa = scores_[a];
    const float sb = scores_[b];
    const bool na = std::isnan(sa);
    const bool nb = std::isnan(sb);
    if (na != nb) return nb;
    if (!na && sa != sb) return sa > sb;
    if (keys_[a] != keys_[b]) return keys_[a] < keys_[b];
    return ids_[a] < ids_[b];
  }

  uint64_t postings_scored = 0;
  std::vector<std::shared_ptr<const CachedPostings>> held;  // what the candidates' keys point into

 private:
  IdIndex numbers_;
  std::vector<NodeId> ids_;
  std::vector<float> scores_;
  std::vector<std::string_view> keys_;  // from the candidate's first posting (in `held`)
  size_t term_words_;
  std::vector<uint64_t> term_bits_;  // term_words_ a candidate: which of the plan's terms scored it
  bool keep_positions_;
  std::vector<TokenPositions> positions_;  // only when the query holds phrases
};

struct LexicalCorpus {
  uint64_t doc_count = 0;
  float avgdl = 1.0f;
};

// How many times statistics missing beside a posting that is still stored are read again
// before they count as damage (see doc_len_of).
constexpr int kDocStatsRereads = 3;

// The document length of the posting's record, read from the store; none when the record was
// deleted since its posting was read (its posting is gone too), so that a search beside a delete
// does not fail. The statistics and the posting are read one after the other, not at one
// instant: a writer may delete the record between the two reads and put it back (under the same
// node id), so statistics missing beside a posting still stored are read again a few times;
// missing every time, they are damage.
//
// Each read goes to the store rather than to a length this call read for an earlier term: such a
// length may predate a writer's commit that the caches' generations have since been bumped for,
// and caching it (or postings scored with it) under the newer generation would keep the old
// length until the record is written again. A length read here is cached for the next term.
Result<std::optional<uint32_t>> doc_len_of(const StorageEngine& engine, std::string_view namespace_,
                                           std::string_view posting, std::string_view key, u128 node_id) {
  for (int reread = 0;; ++reread) {
    const std::optional<TextDocStats> stats = QUELM_TRY(load_text_doc_stats(engine, namespace_, key));
    if (stats) {
      if (stats->node_id != node_id) {
        return fail(Error::search("text_query found posting/doc stats mismatch; run rebuild_index"));
      }
      return std::optional<uint32_t>(stats->doc_len);
    }
    const std::optional<std::string> still = QUELM_TRY(engine.partitions().get(BackendPartition::TextIndex, posting));
    if (!still) return std::optional<uint32_t>{};
    if (reread == kDocStatsRereads) return fail(Error::not_found("document_stats", "unknown"));
  }
}

// A term's posting between its read and its entry in the term's postings.
struct ScannedPosting {
  std::string key;  // the posting's whole key; the record key follows the term's prefix
  NodeId node_id = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;  // only when the query holds phrases
  std::optional<uint32_t> doc_len;
};

// Postings are read a chunk at a time, so that the lengths of a chunk are looked up under one
// lock and a chunk's decoded keys and positions are all a read holds beside its result.
constexpr size_t kPostingChunk = 4096;

// The term's next postings in key order, decoded, into `out` (emptied first); false once the
// iterator is spent.
Result<bool> read_postings(KeyValueIterator& it, const std::string& prefix, bool keep_positions,
                           std::vector<ScannedPosting>& out) {
  out.clear();
  TextPosting posting;
  while (out.size() < kPostingChunk) {
    std::optional<Result<KeyValue>> item = it.next();
    if (!item) return false;
    if (!*item) return fail(std::move(*item).error());
    auto& [key, value] = **item;
    if (key.size() >= kTextStatsPrefix.size() && key.starts_with(kTextStatsPrefix)) continue;
    if (Status read = decode_posting_into(value, posting); !read) {
      return fail(Error::search("text_query found an unreadable posting; run rebuild_index: " + read.error().message()));
    }
    if (!key.starts_with(prefix)) continue;
    if (!is_valid_utf8(std::string_view(key).substr(prefix.size()))) continue;
    ScannedPosting& p = out.emplace_back();
    p.key = std::move(key);
    p.node_id = posting.node_id;
    p.tf = posting.tf;
    if (keep_positions) p.positions = posting.positions;
  }
  return true;
}

// Sets each posting's document length: from the engine's cache of lengths under one lock, and
// for the rest from the store, caching what was read. Postings whose record is gone keep none.
// When enough lengths of the namespace have been read one at a time, all of them are read in
// one scan for the chunks and searches after this one: a point read costs several times a
// scanned entry. The scan follows the chunk's own reads, so that each posting read before it
// is checked against its record's statistics as before.
Status fill_doc_lens(const StorageEngine& engine, std::string_view namespace_, uint64_t doc_count, size_t prefix_size,
                     std::vector<ScannedPosting>& postings) {
  std::vector<NodeId> ids(postings.size());
  for (size_t i = 0; i < postings.size(); ++i) ids[i] = postings[i].node_id;
  std::vector<uint32_t> cached(postings.size());
  TextStatsCaches& caches = engine.text_stats_caches();
  const uint64_t generation = cached_doc_lens(caches, ids, cached);
  std::vector<DocLenRead> read;
  for (size_t i = 0; i < postings.size(); ++i) {
    ScannedPosting& p = postings[i];
    if (cached[i] != DocLenCache::kUnknown) {
      p.doc_len = cached[i];
      continue;
    }
    const std::string_view record_key = std::string_view(p.key).substr(prefix_size);
    p.doc_len = QUELM_TRY(doc_len_of(engine, namespace_, p.key, record_key, ids[i]));
    if (p.doc_len) read.push_back(DocLenRead{ids[i], *p.doc_len});
  }
  cache_doc_lens(caches, generation, read);
  const auto misses = uint64_t(std::count(cached.begin(), cached.end(), DocLenCache::kUnknown));
  if (doc_lens_worth_a_scan(caches, namespace_, misses, doc_count)) QUELM_TRY(load_namespace_doc_lens(engine, namespace_));
  return {};
}

// The term's postings whose record has a length, read from the store a chunk at a time, and
// their positions when `positions` is given.
Result<std::shared_ptr<CachedPostings>> read_term_postings(const StorageEngine& engine, std::string_view namespace_,
                                                           uint64_t doc_count, const std::string& prefix, uint64_t df,
                                                           std::vector<std::vector<uint32_t>>* positions) {
  auto out = std::make_shared<CachedPostings>();
  const size_t expected = size_t(std::min<uint64_t>(df, kPostingChunk));  // a hint: the df may have drifted
  out->node_ids.reserve(expected);
  out->tfs.reserve(expected);
  out->doc_lens.reserve(expected);
  out->key_ends.reserve(expected);
  std::unique_ptr<KeyValueIterator> it =
      QUELM_TRY(engine.partitions().scan_prefix_iter(BackendPartition::TextIndex, prefix));
  std::vector<ScannedPosting> chunk;
  chunk.reserve(expected);
  bool more = true;
  while (more) {
    more = QUELM_TRY(read_postings(*it, prefix, positions != nullptr, chunk));
    QUELM_TRY(fill_doc_lens(engine, namespace_, doc_count, prefix.size(), chunk));
    for (ScannedPosting& p : chunk) {
      if (!p.doc_len) continue;
      out->node_ids.push_back(p.node_id);
      out->tfs.push_back(p.tf);
      out->doc_lens.push_back(*p.doc_len);
      out->keys.append(std::string_view(p.key).substr(prefix.size()));
      out->key_ends.push_back(out->keys.size());
      if (positions) positions->push_back(std::move(p.positions));
    }
  }
  return out;
}

// Adds each of the term's postings' share to its record. The postings come from the engine's
// cache when it holds them and the query needs no positions (the cache keeps none); otherwise
// from the store, and are cached then.
Status score_term(const StorageEngine& engine, std::string_view namespace_, const std::string& term, size_t term_number,
                  uint64_t df, const LexicalCorpus& corpus, bool keep_positions, LexicalScoring& scoring) {
  const float idf = bm25_idf(corpus.doc_count, df);
  TextStatsCaches& caches = engine.text_stats_caches();
  uint64_t generation = 0;
  std::shared_ptr<const CachedPostings> postings = cached_postings(caches, namespace_, term, generation);
  std::vector<std::vector<uint32_t>> positions;
  if (!postings || keep_positions) {
    std::shared_ptr<CachedPostings> read =
        QUELM_TRY(read_term_postings(engine, namespace_, corpus.doc_count, posting_prefix(namespace_, term), df,
                                     keep_positions ? &positions : nullptr));
    cache_postings(caches, generation, namespace_, term, read);
    postings = std::move(read);
  }
  const CachedPostings& p = *postings;
  for (size_t i = 0; i < p.size(); ++i) {
    const uint32_t c = scoring.candidate(p.node_ids[i], p.key(i));
    scoring.add(c, term_number, bm25_term_score(p.tfs[i], p.doc_lens[i], corpus.avgdl, idf));
    if (keep_positions) scoring.positions(c)[term] = std::move(positions[i]);
  }
  scoring.postings_scored += p.size();
  scoring.held.push_back(std::move(postings));
  return {};
}

bool matches_every_phrase(const TextQueryPlan& plan, const TokenPositions& positions) {
  return std::all_of(plan.phrases.begin(), plan.phrases.end(),
                     [&](const std::vector<std::string>& phrase) { return text_positions_match_phrase(positions, phrase); });
}

// A posting read just before a write replaced its record may lead to the new version, which no
// longer holds the term: such a candidate is dropped, as its entries are about to be.
bool payload_holds_terms(const MemoryRecord& record, const TextQueryPlan& plan, const LexicalScoring& scoring,
                         uint32_t candidate) {
  const std::vector<std::string> tokens = tokenize(record.payload);
  size_t t = 0;
  for (const std::string& term : plan.terms) {
    if (scoring.scored_by(candidate, t++) && std::find(tokens.begin(), tokens.end(), term) == tokens.end()) {
      return false;
    }
  }
  return true;
}

// The first `limit` candidates, in the hit order, whose records pass the checks. Candidates are
// ordered and read in that order, a batch at a time (one get_many each, ids ascending), so that a common
// term does not read every record that holds it; the result is what filtering all of them and
// sorting would give. The first batch is just the hits still missing, as without a filter
// nearly every candidate passes and a record read is dearer than scoring its postings; each
// later batch doubles, so a filter that turns most candidates away costs few reads more than
// the candidates it had to see.
Result<std::vector<MemorySearchHit>> best_visible(const StorageEngine& engine, const LexicalScoring& scoring,
                                                  const TextQueryPlan& plan, std::string_view namespace_,
                                                  const Metadata& filters, uint64_t limit, ClockMs clock) {
  std::vector<uint32_t> order;
  order.reserve(scoring.size());
  for (uint32_t c = 0; c < scoring.size(); ++c) {
    if (plan.phrases.empty() || matches_every_phrase(plan, scoring.positions(c))) order.push_back(c);
  }
  const auto before = [&](uint32_t a, uint32_t b) { return scoring.before(a, b); };
  std::vector<MemorySearchHit> hits;
  size_t next = 0;
  uint64_t batch = 0;
  while (hits.size() < limit && next < order.size()) {
    const uint64_t left = order.size() - next;
    const uint64_t missing = limit - hits.size();
    batch = batch == 0 ? missing : std::max(missing, batch > left / 2 ? left : 2 * batch);
    const size_t want = size_t(std::min(batch, left));
    // Ordered only as far as the batches reach: the first `next` are the least, in order, so a
    // batch takes the least `want` of the rest.
    std::partial_sort(order.begin() + std::ptrdiff_t(next), order.begin() + std::ptrdiff_t(next + want), order.end(),
                      before);
    std::vector<u128> ids;
    ids.reserve(want);
    for (size_t i = next; i < next + want; ++i) ids.push_back(scoring.id(order[i]));
    std::sort(ids.begin(), ids.end());
    NodesById nodes = QUELM_TRY(search_nodes_by_id(engine, ids));
    for (size_t i = next; i < next + want && hits.size() < limit; ++i) {
      const auto node = nodes.find(scoring.id(order[i]));
      if (node == nodes.end()) continue;
      std::optional<MemoryRecord> record =
          visible_search_record(std::move(node->second), namespace_, filters, clock);
      nodes.erase(node);
      if (!record || !payload_holds_terms(*record, plan, scoring, order[i])) continue;
      hits.push_back(MemorySearchHit{std::move(*record), std::nullopt, scoring.score(order[i])});
    }
    next += want;
  }
  return hits;
}

void note_lexical_query(std::chrono::steady_clock::time_point start, uint64_t postings_scored) {
  metrics::raise_to_max(metrics::LAST_TEXT_LEXICAL_QUERY_MS, elapsed_ms_since(start));
  metrics::add(metrics::TEXT_LEXICAL_QUERIES_TOTAL, 1);
  metrics::add(metrics::TEXT_CANDIDATES_SCORED_TOTAL, postings_scored);
}

// Places a record for fusion by the leg's own arithmetic over the record's payload: the plan's
// terms in their order, the document frequencies and corpus the leg scored with, the phrases
// checked on the payload's positions. The index holds a record's payload tokens as they are,
// so a record it is current with scores the bits its postings gave; and the leg lists every
// record scoring within its list, so one it left out was read (or indexed) at another write.
// That includes a record the index did not hold yet, or no longer held, when the leg read it
// (a put writes the node before its postings, a delete removes both): a term the leg found in
// no document is scored as held by one, this record, in a corpus of at least that document.
// A record the index is current with holds no such term, so its score does not change.
//
// Fusion asks this of every record another leg found, so an ASCII payload is counted in one
// pass over its bytes, without tokenising it: its tokens are its runs of letters and digits,
// lower-cased, and most runs are told from the terms by their length alone. Any other byte may
// lower-case into ASCII letters, and sends the payload to the tokeniser.
class LexicalRescorer final : public LegRescorer {
 public:
  LexicalRescorer(const TextQueryPlan& plan, const std::vector<uint64_t>& dfs, LexicalCorpus corpus)
      : phrases_(plan.phrases), corpus_(corpus) {
    size_t t = 0;
    for (const std::string& term : plan.terms) {
      const uint64_t df = dfs[t++];
      const float idf =
          df == 0 ? bm25_idf(std::max<uint64_t>(corpus.doc_count, 1), 1) : bm25_idf(corpus.doc_count, df);
      terms_.push_back(Term{term, idf});
      // A term that is no run of ASCII letters and digits is no token.
      const bool word = std::all_of(term.begin(), term.end(), [](char c) { return ascii_token_char(c); });
      if (word && !term.empty()) lengths_ |= length_bit(term.size());
    }
  }

  std::optional<float> score(const MemoryRecord& record) const override {
    if (terms_.empty()) return std::nullopt;
    std::vector<uint32_t> tfs(terms_.size(), 0);
    uint64_t tokens = 0;
    TokenPositions positions;
    if (!count_ascii(record.payload, tfs, tokens, phrases_.empty() ? nullptr : &positions)) {
      count_tokenised(record.payload, tfs, tokens, positions);
    }
    const auto doc_len = static_cast<uint32_t>(tokens);  // the low 32 bits, as stored
    float score = 0.0f;
    bool scored = false;
    for (size_t j = 0; j < terms_.size(); ++j) {
      if (tfs[j] == 0) continue;
      score += bm25_term_score(tfs[j], doc_len, corpus_.avgdl, terms_[j].idf);
      scored = true;
    }
    if (!scored) return std::nullopt;
    const bool phrases = std::all_of(phrases_.begin(), phrases_.end(), [&](const std::vector<std::string>& phrase) {
      return text_positions_match_phrase(positions, phrase);
    });
    if (!phrases) return std::nullopt;
    return score;
  }

  bool may_have_missed(const MemoryRecord&) const override { return true; }

 private:
  struct Term {
    std::string text;
    float idf;
  };

  static uint64_t length_bit(size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); }

  // Counts the terms' tokens and all tokens of an ASCII payload, with the terms' positions when
  // asked; false, with nothing counted, for a payload holding any other byte.
  bool count_ascii(std::string_view payload, std::vector<uint32_t>& tfs, uint64_t& tokens,
                   TokenPositions* positions) const {
    const size_t n = payload.size();
    size_t i = 0;
    while (i < n) {
      const uint8_t b = ascii_token_byte(payload[i]);
      if (b == 0xFF) return false;
      if (b == 0) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      uint8_t e = 0;
      while (end < n && (e = ascii_token_byte(payload[end])) != 0 && e != 0xFF) ++end;
      if (lengths_ & length_bit(end - i)) {
        for (size_t j = 0; j < terms_.size(); ++j) {
          const std::string& term = terms_[j].text;
          if (term.size() != end - i) continue;
          size_t c = 0;
          while (c < term.size() && ascii_token_byte(payload[i + c]) == uint8_t(term[c])) ++c;
          if (c != term.size()) continue;
          if (tfs[j] != UINT32_MAX) ++tfs[j];
          if (positions) (*positions)[term].push_back(uint32_t(std::min<uint64_t>(tokens, UINT32_MAX)));
        }
      }
      ++tokens;
      i = end;
    }
    return true;
  }

  // The same through the tokeniser, for any payload.
  void count_tokenised(std::string_view payload, std::vector<uint32_t>& tfs, uint64_t& tokens,
                       TokenPositions& positions) const {
    const TextRecordTerms terms = record_terms(payload);
    tokens = terms.token_count;
    for (size_t j = 0; j < terms_.size(); ++j) {
      const auto held = terms.term_counts.find(terms_[j].text);
      if (held == terms.term_counts.end()) continue;
      tfs[j] = held->second;
      if (!phrases_.empty()) positions[terms_[j].text] = terms.term_positions.at(terms_[j].text);
    }
  }

  std::vector<Term> terms_;  // the plan's terms, in its order
  uint64_t lengths_ = 0;     // bit n: a term of n characters (bit 63: 63 or more)
  std::vector<std::vector<std::string>> phrases_;
  LexicalCorpus corpus_;
};

// The lexical leg; its rescorer only when `rescorable`.
Result<RankedLeg> run_lexical_leg(const Embedded& db, std::string_view namespace_, std::string_view text,
                                  const Metadata& filters, uint64_t limit, bool rescorable) {
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
  QUELM_TRY(check_lexical_index_state(engine->partitions()));
  RankedLeg leg;
  leg.limit = limit;
  const TextQueryPlan plan = query_plan(text);
  if (plan.terms.empty()) {
    metrics::add(metrics::TEXT_LEXICAL_QUERIES_TOTAL, 1);
    return leg;
  }
  const std::optional<TextNamespaceStats> ns_stats = QUELM_TRY(load_text_namespace_stats(*engine, namespace_));
  if (!ns_stats || ns_stats->doc_count == 0) {
    note_lexical_query(start, 0);
    // No document yet: a record another leg read may still be on its way into the index.
    if (rescorable) {
      const std::vector<uint64_t> none(plan.terms.size(), 0);
      leg.rescorer = std::make_shared<LexicalRescorer>(plan, none, LexicalCorpus{});
    }
    return leg;
  }
  const LexicalCorpus corpus{ns_stats->doc_count, bm25_avgdl(ns_stats->doc_count, ns_stats->total_doc_len)};

  // The terms' document frequencies first: their sum bounds the candidates, which are then
  // numbered without a rehash.
  std::vector<uint64_t> dfs;
  dfs.reserve(plan.terms.size());
  uint64_t postings_expected = 0;
  for (const std::string& term : plan.terms) {
    const std::optional<uint64_t> df = QUELM_TRY(load_text_term_stats(*engine, namespace_, term));
    dfs.push_back(df.value_or(0));
    postings_expected += dfs.back();
  }
  const bool keep_positions = !plan.phrases.empty();
  // A hint: a drifted df may make it wrong either way.
  LexicalScoring scoring(plan.terms.size(), size_t(std::min(postings_expected, ns_stats->doc_count)), keep_positions);
  size_t t = 0;
  for (const std::string& term : plan.terms) {
    const uint64_t df = dfs[t];
    if (df != 0) QUELM_TRY(score_term(*engine, namespace_, term, t, df, corpus, keep_positions, scoring));
    ++t;
  }

  std::vector<MemorySearchHit> hits =
      QUELM_TRY(best_visible(*engine, scoring, plan, namespace_, filters, limit, db.clock()));
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
  record_search_co_access(*engine, hits);
  note_lexical_query(start, scoring.postings_scored);
  leg.hits = std::move(hits);
  if (rescorable) leg.rescorer = std::make_shared<LexicalRescorer>(plan, dfs, corpus);
  return leg;
}

}  // namespace

Result<std::vector<MemorySearchHit>> Embedded::lexical_search(std::string_view namespace_, std::string_view text,
                                                              const Metadata& filters, uint64_t limit) const {
  return QUELM_TRY(run_lexical_leg(*this, namespace_, text, filters, limit, false)).hits;
}

Result<RankedLeg> Embedded::lexical_leg(std::string_view namespace_, std::string_view text, const Metadata& filters,
                                        uint64_t limit) const {
  return run_lexical_leg(*this, namespace_, text, filters, limit, true);
}

}  // namespace quelm
