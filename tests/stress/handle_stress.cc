// handle_stress: the record operations of the database handle (put, put_batch, get, delete_,
// supersede) run together on one handle with its searches (search_vector, similar_to_key,
// explain_memory_search, search_multi), with reopens between phases.
//
// Workers write a fixed universe of keys in two namespaces, with payloads, fields and sparse
// dimensions that share terms, so that every write moves the same text statistics and index
// state records. A model keeps, per key, what its last acknowledged call left: stored or not,
// version, payload, supersession and quarantine. Writers of a key take its lock (a supersede
// takes both keys', in key order), so the model is exact for it and every result is checked
// against it: the version a put returns, whether a delete found a record, whether a supersede
// succeeds or fails with the error the model predicts, and what get returns right after.
// Readers take no lock and check that whatever they get is one whole record of the key asked;
// searchers take none either and check that every call succeeds (similar_to_key may also find
// its key gone or without a vector), that hits belong to the namespaces asked, never include
// the source record of a similarity search, carry numbers as scores and come in score order.
// The handle is opened as a database directory over an in-memory backend that outlives each
// handle (standing in for the keyspace store), so that a reopen reads what the last one wrote.
// After each phase, with nothing running: every key reads as the model says, its history ends
// at its current version, and every derived family equals what the rebuilds make of the
// stored records; then the handle is closed and reopened and the keys are read again.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/derived_index_state.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/sparse_index.h"
#include "db/text_index_state.h"
#include "db/version_history.h"
#include "storage/backend/in_memory_backend.h"
#include "stress_driver.h"
#include "testing/forwarding_backend.h"

namespace quelm::stress {
namespace {

constexpr size_t kKeysPerNamespace = 24;
constexpr size_t kKeys = 2 * kKeysPerNamespace;
constexpr const char* kWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};

std::string namespace_of(size_t k) { return k < kKeysPerNamespace ? "main" : "agent/other"; }
std::string key_of(size_t k) { return "k" + std::to_string(k % kKeysPerNamespace); }

// The in-memory backend with the write numbers the keyspace store gives (one per put, delete
// and batch, continued across reopens since the backend outlives each handle), so that a clean
// close leaves its mark and the next open may trust it, as on the store.
class NumberedBackend final : public testing::ForwardingBackend {
 public:
  NumberedBackend() : ForwardingBackend(std::make_shared<InMemoryBackend>()) {}
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    next_.fetch_add(1);
    return ForwardingBackend::put(p, key, value);
  }
  Status del(BackendPartition p, std::string_view key) override {
    next_.fetch_add(1);
    return ForwardingBackend::del(p, key);
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    next_.fetch_add(1);
    return ForwardingBackend::write_batch(std::move(ops));
  }
  std::optional<uint64_t> write_sequence() const override { return next_.load(); }

 private:
  std::atomic<uint64_t> next_{1};
};

std::shared_ptr<StorageBackend>& handle_backend() {
  static std::shared_ptr<StorageBackend> backend = std::make_shared<NumberedBackend>();
  return backend;
}
Result<std::shared_ptr<StorageBackend>> handle_backend_factory(const std::filesystem::path&, const Config&, const std::shared_ptr<FileOps>&) {
  return handle_backend();
}

struct KeyModel {
  std::mutex mu;
  bool exists = false;  // the rest guarded by mu, read at rest by check()
  uint64_t version = 0;
  std::string payload;
  std::optional<std::string> superseded_by;
  bool quarantined = false;
};

// What every derived family holds: the four partitions and the counts of the state records.
struct DerivedContent {
  std::map<int, std::vector<KeyValue>> partitions;
  std::optional<DerivedIndexState> derived;
  std::optional<TextIndexState> text;
  std::optional<SparseIndexState> sparse;
  bool operator==(const DerivedContent&) const = default;
};

Result<DerivedContent> derived_content(const StorageEngine& e) {
  DerivedContent c;
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    c.partitions[int(p)] = QUELM_TRY(e.partitions().scan(p));
  }
  c.derived = QUELM_TRY(load_derived_index_state(e.partitions()));
  c.text = QUELM_TRY(load_text_index_state(e.partitions()));
  c.sparse = QUELM_TRY(load_sparse_index_state(e.partitions()));
  if (c.derived) c.derived->built_at_ms = 0;
  if (c.text) c.text->built_at_ms = 0;
  if (c.sparse) c.sparse->built_at_ms = 0;
  return c;
}

class HandleStress final : public Target {
 public:
  const char* name() const override { return "handle_stress"; }

  void setup(const std::filesystem::path& dir, Checker& c) override {
    dir_ = dir / "db";
    reopen(c);
  }

  void step(Worker& w) override {
    const size_t k = w.below(kKeys);
    const uint64_t pick = w.below(100);
    if (pick < 45) return put(w, k);
    if (pick < 50) return put_batch(w);
    if (pick < 65) return remove(w, k);
    if (pick < 75) return supersede(w, k);
    if (pick < 88) return read(w, k);
    return search(w, k);
  }

  void check(Checker& c) override {
    check_keys(c, "before the reopen");
    if (!c.failed()) check_derived(c);
    if (!c.failed()) reopen(c);
    if (!c.failed()) check_keys(c, "after the reopen");
    // Nothing ran between the close and the open: a session whose writes all settled left the
    // mark, and what the open trusted is what the rebuilds make.
    if (!c.failed() && db_->derived_check_at_open() != DerivedCheckAtOpen::SkippedAfterCleanClose) {
      c.fail("the reopen after a clean close ran the derived-index check");
    }
    if (!c.failed()) check_derived(c);
  }

  std::string summary() const override {
    return std::to_string(puts_.load()) + " puts, " + std::to_string(batches_.load()) + " batches, " +
           std::to_string(deletes_.load()) + " deletes, " + std::to_string(supersedes_.load()) +
           " supersedes, " + std::to_string(reads_.load()) + " reads, " + std::to_string(searches_.load()) +
           " searches, " + std::to_string(reopens_) + " reopens, each trusting the clean close before it";
  }

 private:
  MemoryInput random_input(Worker& w, size_t k) {
    MemoryInput in;
    in.namespace_ = namespace_of(k);
    in.key = key_of(k);
    in.payload = "w" + std::to_string(w.thread()) + "s" + std::to_string(w.step());
    for (uint64_t n = w.below(5); n > 0; --n) in.payload += std::string(" ") + kWords[w.below(8)];
    in.metadata["c"] = Value::integer(int64_t(w.below(3)));
    in.metadata["sig"] = Value::string(in.payload);
    if (w.chance(0.3)) in.metadata["tags"] = Value::list_string({kWords[w.below(8)], kWords[w.below(8)]});
    if (w.chance(0.5)) in.sparse_vector = std::map<uint32_t, float>{{uint32_t(w.below(6)), 0.5f}};
    if (w.chance(0.6)) in.vector = random_vector(w);
    in.quarantine = w.chance(0.1);
    return in;
  }

  static std::vector<float> random_vector(Worker& w) {
    return {float(w.below(4)) + 1.0f, float(w.below(4)), float(w.below(3))};
  }

  MemorySearchRequest random_request(Worker& w, size_t k) {
    MemorySearchRequest r;
    r.namespace_ = namespace_of(k);
    r.text_query = std::string(kWords[w.below(8)]) + " " + kWords[w.below(8)];
    if (w.chance(0.7)) r.query_vector = random_vector(w);
    r.top_k = 1 + w.below(8);
    r.include_quarantined = w.chance(0.5);
    r.explain = w.chance(0.5);
    return r;
  }

  static bool score_ordered(const std::vector<MemorySearchHit>& hits) {
    for (size_t i = 0; i < hits.size(); ++i) {
      if (!std::isfinite(hits[i].score) || (i > 0 && hits[i].score > hits[i - 1].score)) return false;
    }
    return true;
  }

  void search(Worker& w, size_t k) {
    ++searches_;
    switch (w.below(4)) {
      case 0: {
        w.begin("search_vector");
        Result<std::vector<SearchHit>> r = db_->search_vector(random_vector(w), 1 + w.below(8));
        if (!r) return w.fail("search_vector failed: " + r.error().message());
        for (size_t i = 0; i < r->size(); ++i) {
          const float d = (*r)[i].distance;
          if (!(d >= -1e-5f && d <= 2.0f + 1e-5f)) return w.fail("search_vector returned a cosine distance out of [0, 2]");
        }
        return;
      }
      case 1: {
        w.begin("similar_to_key");
        Result<std::vector<MemorySearchHit>> r = db_->similar_to_key(namespace_of(k), key_of(k), 1 + w.below(6));
        if (!r) {
          const ErrorCode code = r.error().code();
          if (code == ErrorCode::NotFound || code == ErrorCode::NoVectorForKey) return;  // gone, or without one
          return w.fail("similar_to_key failed: " + r.error().message());
        }
        for (const MemorySearchHit& h : *r) {
          if (h.record.namespace_ != namespace_of(k) || h.record.key == key_of(k) || !std::isfinite(h.score)) {
            return w.fail("similar_to_key returned another namespace's record, its source, or no number");
          }
        }
        return;
      }
      case 2: {
        w.begin("explain_memory_search");
        Result<SearchExplanation> r = db_->explain_memory_search(random_request(w, k));
        if (!r) return w.fail("explain_memory_search failed: " + r.error().message());
        for (const SearchExplanationHit& h : r->hits) {
          if (!h.identity.starts_with(namespace_of(k) + std::string(1, '\0')) || !std::isfinite(h.score)) {
            return w.fail("explain_memory_search explained another namespace's record or no number");
          }
        }
        return;
      }
      default: {
        w.begin("search_multi");
        MemorySearchRequest request = random_request(w, k);
        const std::vector<std::string> namespaces = {"main", "agent/other", std::string("bad\0ns", 6)};
        Result<std::vector<MemorySearchHit>> r = db_->search_multi(namespaces, request);
        if (!r) return w.fail("search_multi failed: " + r.error().message());
        if (r->size() > request.top_k || !score_ordered(*r)) return w.fail("search_multi: too many hits or out of order");
        for (const MemorySearchHit& h : *r) {
          if (h.explanation.has_value() != request.explain ||
              (h.explanation && h.explanation->identity != record_identity(h.record))) {
            return w.fail("search_multi: an explanation missing, unasked or of another record");
          }
        }
        return;
      }
    }
  }

  void put(Worker& w, size_t k) {
    w.begin("put");
    KeyModel& m = keys_[k];
    MemoryInput in = random_input(w, k);
    std::lock_guard lock(m.mu);
    Result<MemoryRecord> r = db_->put(in);
    if (!r) return w.fail("put failed: " + r.error().message());
    const uint64_t want = m.exists ? m.version + 1 : 1;
    if (r->version != want) {
      return w.fail("put of " + key_of(k) + " returned version " + std::to_string(r->version) + ", expected " +
                    std::to_string(want));
    }
    m.quarantined = (m.exists && m.quarantined) || in.quarantine;
    if (r->quarantined_at_ms.has_value() != m.quarantined) return w.fail("put left the quarantine wrong");
    m.exists = true;
    m.version = r->version;
    m.payload = in.payload;
    m.superseded_by.reset();
    ++puts_;
    expect_model(w, k, m, "after its put");
  }

  // Two to four keys in one put_batch (the first, at times, written twice), locked in key order
  // as a supersede locks its two: every record the call returns and what each key then reads
  // are checked as for a put.
  void put_batch(Worker& w) {
    w.begin("put_batch");
    std::vector<size_t> ks;
    for (const size_t n = 2 + w.below(3); ks.size() < n;) {
      const size_t k = w.below(kKeys);
      if (std::find(ks.begin(), ks.end(), k) == ks.end()) ks.push_back(k);
    }
    std::vector<size_t> order = ks;
    std::sort(order.begin(), order.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (size_t k : order) locks.emplace_back(keys_[k].mu);
    std::vector<size_t> written = ks;
    if (w.chance(0.3)) written.push_back(ks.front());
    std::vector<MemoryInput> inputs;
    for (size_t k : written) inputs.push_back(random_input(w, k));
    Result<std::vector<MemoryRecord>> r = db_->put_batch(inputs);
    if (!r) return w.fail("put_batch failed: " + r.error().message());
    if (r->size() != inputs.size()) return w.fail("put_batch returned " + std::to_string(r->size()) + " records");
    for (size_t i = 0; i < written.size(); ++i) {
      KeyModel& m = keys_[written[i]];
      const uint64_t want = m.exists ? m.version + 1 : 1;
      if ((*r)[i].version != want) {
        return w.fail("put_batch of " + key_of(written[i]) + " returned version " + std::to_string((*r)[i].version) +
                      ", expected " + std::to_string(want));
      }
      m.quarantined = (m.exists && m.quarantined) || inputs[i].quarantine;
      m.exists = true;
      m.version = want;
      m.payload = inputs[i].payload;
      m.superseded_by.reset();
    }
    ++batches_;
    for (size_t k : ks) expect_model(w, k, keys_[k], "after its batch");
  }

  void remove(Worker& w, size_t k) {
    w.begin("delete");
    KeyModel& m = keys_[k];
    std::lock_guard lock(m.mu);
    Result<bool> r = db_->delete_(namespace_of(k), key_of(k));
    if (!r) return w.fail("delete failed: " + r.error().message());
    if (*r != m.exists) return w.fail("delete of " + key_of(k) + " returned " + (*r ? "true" : "false"));
    m.exists = false;
    m.version = 0;
    m.payload.clear();
    m.superseded_by.reset();
    m.quarantined = false;
    ++deletes_;
    expect_model(w, k, m, "after its delete");
  }

  void supersede(Worker& w, size_t k) {
    w.begin("supersede");
    // A successor of the same namespace; both keys locked in key order.
    const size_t first = k < kKeysPerNamespace ? 0 : kKeysPerNamespace;
    const size_t other = first + w.below(kKeysPerNamespace);
    if (other == k) return;
    KeyModel& m = keys_[k];
    KeyModel& n = keys_[other];
    std::scoped_lock lock(keys_[std::min(k, other)].mu, keys_[std::max(k, other)].mu);
    const Status s = db_->supersede(namespace_of(k), key_of(k), key_of(other));
    const ErrorCode expected = !m.exists ? ErrorCode::NotFound
                               : m.superseded_by ? ErrorCode::InvalidInput
                               : !n.exists      ? ErrorCode::NotFound
                                                : ErrorCode{};
    if (s.has_value() != (expected == ErrorCode{}) || (!s && s.error().code() != expected)) {
      return w.fail("supersede of " + key_of(k) + " by " + key_of(other) + ": " +
                    (s ? std::string("succeeded") : s.error().message()));
    }
    if (s) {
      m.superseded_by = key_of(other);
      ++m.version;
      ++supersedes_;
    }
    expect_model(w, k, m, "after its supersede");
  }

  void read(Worker& w, size_t k) {
    w.begin("get");
    Result<std::optional<MemoryRecord>> r = db_->get(namespace_of(k), key_of(k));
    ++reads_;
    if (!r) return w.fail("get failed: " + r.error().message());
    if (!*r) return;
    const MemoryRecord& rec = **r;
    const auto sig = rec.metadata.find("sig");
    if (rec.key != key_of(k) || rec.namespace_ != namespace_of(k) || sig == rec.metadata.end() ||
        sig->second != Value::string(rec.payload) || rec.version == 0) {
      w.fail("get of " + key_of(k) + " returned a record that is not one whole write of it");
    }
  }

  // Why the key does not read as the model says, or empty.
  std::string mismatch(size_t k, const KeyModel& m) const {
    Result<std::optional<MemoryRecord>> r = db_->get(namespace_of(k), key_of(k));
    if (!r) return "get failed: " + r.error().message();
    if (r->has_value() != m.exists) return m.exists ? "an acknowledged record is missing" : "a deleted record is back";
    if (!m.exists) return {};
    const MemoryRecord& rec = **r;
    if (rec.version != m.version) {
      return "version " + std::to_string(rec.version) + ", acknowledged " + std::to_string(m.version);
    }
    if (rec.payload != m.payload) return "the payload of another write";
    if (rec.superseded_by != m.superseded_by) return "supersession differs";
    if (rec.quarantined_at_ms.has_value() != m.quarantined) return "quarantine differs";
    return {};
  }

  void expect_model(Worker& w, size_t k, const KeyModel& m, const char* when) {
    if (std::string why = mismatch(k, m); !why.empty()) w.fail(namespace_of(k) + "/" + key_of(k) + " " + when + ": " + why);
  }

  void check_keys(Checker& c, const std::string& when) {
    const std::shared_ptr<StorageEngine> engine = db_->engine_handle().value();
    for (size_t k = 0; k < kKeys; ++k) {
      const KeyModel& m = keys_[k];
      if (std::string why = mismatch(k, m); !why.empty()) return c.fail(when + ": " + key_of(k) + ": " + why);
      Result<std::vector<KeyValue>> history = engine->partitions().scan_prefix(
          BackendPartition::Versions, version_prefix(namespace_of(k), key_of(k)));
      if (!history) return c.fail("history scan failed: " + history.error().message());
      if (m.exists && (history->empty() || history->back().first != version_key(namespace_of(k), key_of(k), m.version))) {
        return c.fail(when + ": the history of " + key_of(k) + " does not end at its version");
      }
      if (!m.exists && !history->empty()) return c.fail(when + ": a deleted record left its history");
    }
  }

  void check_derived(Checker& c) {
    const std::shared_ptr<StorageEngine> engine = db_->engine_handle().value();
    Result<DerivedContent> before = derived_content(*engine);
    if (!before) return c.fail("derived read failed: " + before.error().message());
    if (auto r = rebuild_derived_indexes_with_report(*engine); !r) return c.fail("rebuild failed: " + r.error().message());
    if (auto r = rebuild_text_index_with_report(*engine); !r) return c.fail("rebuild failed: " + r.error().message());
    if (auto r = rebuild_sparse_index_with_report(*engine); !r) return c.fail("rebuild failed: " + r.error().message());
    Result<DerivedContent> after = derived_content(*engine);
    if (!after) return c.fail("derived read failed: " + after.error().message());
    if (before->partitions != after->partitions) return c.fail("a derived index differs from its rebuild");
    if (before->derived != after->derived || before->text != after->text || before->sparse != after->sparse) {
      c.fail("an index state record differs from its rebuild");
    }
  }

  void reopen(Checker& c) {
    if (db_) {
      db_->close();
      db_.reset();
      ++reopens_;
    }
    Config config;
    config.storage_path = dir_.string();
    config.file_lock_timeout_ms = 0;
    config.version_history_limit = 4;
    EmbeddedOpenOptions options;
    options.engine.registry.register_factory(BackendKind::Ostrel, &handle_backend_factory);
    Result<Embedded> opened = Embedded::open_with_config(config, std::move(options));
    if (!opened) return c.fail("open failed: " + opened.error().message());
    db_ = std::move(*opened);
  }

  std::filesystem::path dir_;
  std::optional<Embedded> db_;  // replaced only by check()
  std::array<KeyModel, kKeys> keys_;
  std::atomic<uint64_t> puts_{0}, batches_{0}, deletes_{0}, supersedes_{0}, reads_{0}, searches_{0};
  uint64_t reopens_ = 0;  // touched only by setup() and check()
};

}  // namespace
}  // namespace quelm::stress

int main(int argc, char** argv) {
  quelm::stress::HandleStress target;
  return quelm::stress::run(target, quelm::stress::parse_options(argc, argv));
}
