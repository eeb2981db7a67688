// The bulk import over a database kept in memory: any stream ends in a report or a clean error,
// and whatever the import wrote before it stopped leaves every derived family (namespace,
// payload, text and sparse entries and their state records) as a rebuild from the stored
// records makes it, with a text-index audit that passes. Each input starts from a fresh
// database holding one quarantined record that a stream may replace.
#include <memory>
#include <string>

#include "db/bulk_import.h"
#include "db/bulk_import_stream.h"
#include "db/derived_index_state.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/sparse_index.h"
#include "db/text_index_audit.h"
#include "db/text_index_state.h"
#include "fuzz_target.h"
#include "storage/engine/storage_engine.h"
#include "testing/engine_internals.h"

namespace quelm::fuzz::import_fuzz {
namespace {

// Far enough ahead that no expiry a stream sets has passed when the rebuilds read the records
// on the wall clock.
uint64_t late_clock() { return 4'000'000'000'000; }

Embedded fresh_handle() {
  Config config;
  config.storage_path = (scratch_dir() / "bulk_import_stream_db").string();
  config.backend = BackendKind::InMemory;
  auto db = Embedded::open_with_config(config);
  QUELM_FUZZ_CHECK(db.has_value());
  db->set_clock(late_clock);
  MemoryInput held;
  held.namespace_ = "n";
  held.key = "k";
  held.payload = "stored words";
  held.metadata = {{"a", Value::integer(1)}};
  held.sparse_vector = std::map<uint32_t, float>{{3, 0.5f}};
  held.quarantine = true;
  QUELM_FUZZ_CHECK(db->put(held).has_value());
  return std::move(*db);
}

struct Families {
  std::vector<std::vector<KeyValue>> partitions;
  std::optional<DerivedIndexState> derived;
  std::optional<TextIndexState> text;
  std::optional<SparseIndexState> sparse;
  bool operator==(const Families&) const = default;
};

Families families_of(const Embedded& db) {
  const auto engine = db.engine_handle().value();
  Families f;
  for (BackendPartition p : {BackendPartition::NamespaceIndex, BackendPartition::PayloadIndex,
                             BackendPartition::TextIndex, BackendPartition::SparseIndex}) {
    f.partitions.push_back(quelm::testing::EngineInternals::backend(*engine).scan(p).value());
  }
  f.derived = load_derived_index_state(quelm::testing::EngineInternals::backend(*engine)).value();
  f.text = load_text_index_state(quelm::testing::EngineInternals::backend(*engine)).value();
  f.sparse = load_sparse_index_state(quelm::testing::EngineInternals::backend(*engine)).value();
  if (f.derived) f.derived->built_at_ms = 0;
  if (f.text) f.text->built_at_ms = 0;
  if (f.sparse) f.sparse->built_at_ms = 0;
  return f;
}

std::vector<uint8_t> framed(uint64_t declared, std::string_view body) {
  const auto header = encode_bulk_import_header(declared);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

QUELM_FUZZ_TARGET(bulk_import_stream) {
  const Embedded db = fresh_handle();
  Result<BulkImportReport> report = bulk_import_stream(db, std::span<const uint8_t>(data, size));
  if (report) {
    QUELM_FUZZ_CHECK(report->quarantined <= report->total_records);
    QUELM_FUZZ_CHECK(report->batches_committed ==
                     (report->total_records + kDefaultBulkCommitInterval - 1) / kDefaultBulkCommitInterval);
  } else {
    QUELM_FUZZ_CHECK(!report.error().message().empty());
  }
  QUELM_FUZZ_CHECK(audit_text_index_deep(db, std::nullopt).value().passed);
  const Families before = families_of(db);
  const std::shared_ptr<StorageEngine> engine = db.engine_handle().value();
  QUELM_FUZZ_CHECK(rebuild_derived_indexes_with_report(*engine).has_value());
  QUELM_FUZZ_CHECK(rebuild_text_index_with_report(*engine).has_value());
  QUELM_FUZZ_CHECK(rebuild_sparse_index_with_report(*engine).has_value());
  QUELM_FUZZ_CHECK(families_of(db) == before);
  db.close();
}

QUELM_FUZZ_SEEDS(bulk_import_stream) {
  const std::string a = R"({"namespace":"n","key":"a","payload":"red fox","metadata":{"c":{"Int":2}}})";
  const std::string replace =
      R"({"namespace":"n","key":"k","payload":"fresh fox","metadata":{"d":{"DateTime":"2024-01-02T03:04:05Z"},)"
      R"("l":{"ListString":["x","y"]},"z":"Null"},"vector":[0.5,1],"sparse_vector":{"3":0.25,"9":1},"ttl_ms":5})";
  const std::string asked = R"(["m","q","quarantined text",{},null,null,0,7,"Asserted",0.5,[],true])";
  const std::string derived =
      R"({"namespace":"n","key":"d","payload":"x","metadata":{},"derived_from":["a"]})";
  const std::string nul_key = R"({"namespace":"n","key":"b\u0000c","payload":"x","metadata":{}})";
  std::vector<std::vector<uint8_t>> out;
  out.push_back(framed(0, "[]"));
  out.push_back(framed(3, "[" + a + "," + replace + "," + asked + "]\n"));
  out.push_back(framed(3, "[" + a + "," + derived + "," + replace + "]"));
  out.push_back(framed(2, "[" + a + "," + nul_key + "]"));
  out.push_back(framed(2, "[" + a + "]"));
  out.push_back(framed(1, "[" + a + "] x"));
  return out;
}

}  // namespace quelm::fuzz::import_fuzz
