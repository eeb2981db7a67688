// The two imports and the text-index audits next to their parts timed alone in the same run,
// over the in-memory backend, records as bench/memory_records.h makes them with a 384-float
// vector. Each round, in this order, on a fresh database each:
//   stream      bulk_import_stream of the whole stream
//   reader      the reader's two passes over the body (count, then parse every record)
//   inserts     the engine insert of every record's node
//   derived     replace_derived_indexes of every record (no old record)
//   import      import_records_inner of the same records as export records
//   rebuilds    rebuild_derived_indexes_with_report + rebuild_text_index_with_report
//   audit       audit_text_index, then its reads alone: expected_text_index_entries + one scan
//   deep        audit_text_index_deep
//   repair      repair_text_index, then rebuild_text_index_with_report alone
// Thread CPU seconds (the machine is shared); min / median / max over the rounds.
//
//   import_bench [records=100000] [rounds=3] [seed=1]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_util.h"
#include "db/bulk_import.h"
#include "db/bulk_import_stream.h"
#include "db/derived_index_writer.h"
#include "db/embedded.h"
#include "db/index_rebuild.h"
#include "db/record_import.h"
#include "db/record_mapping.h"
#include "db/text_index_audit.h"
#include "memory_records.h"

namespace quelm::bench {
namespace {

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& body) {
  const double start = cpu_now();
  body();
  return cpu_now() - start;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

Embedded fresh_db(int n) {
  Config config;
  config.storage_path = "/tmp/quelm_import_bench_" + std::to_string(n);
  config.backend = BackendKind::InMemory;
  auto db = Embedded::open_with_config(config);
  must(db.has_value(), "open");
  return std::move(*db);
}

// The stream form of a record: what a bulk import carries of it (no times, version 1).
void write_stream_record(JsonWriter& w, const MemoryRecord& r) {
  w.begin_object();
  w.key("namespace").string(r.namespace_);
  w.key("key").string(r.key);
  w.key("payload").string(r.payload);
  w.key("metadata");
  write_metadata_json(w, r.metadata);
  w.key("vector").begin_array();
  for (float x : *r.vector) w.f32(x);
  w.end_array();
  w.key("sparse_vector").begin_object();
  for (const auto& [dim, weight] : *r.sparse_vector) w.key(std::to_string(dim)).f32(weight);
  w.end_object();
  w.end_object();
}

struct Figures {
  std::map<std::string, std::vector<double>> seconds;
  void add(const std::string& name, double s) { seconds[name].push_back(s); }
};

void one_round(const std::vector<MemoryRecord>& records, const std::vector<uint8_t>& stream, Figures& f,
               int& n) {
  const std::string_view body(reinterpret_cast<const char*>(stream.data()) + kBulkImportHeaderBytes,
                              stream.size() - kBulkImportHeaderBytes);
  {
    const Embedded db = fresh_db(n++);
    f.add("stream", timed([&] { must(bulk_import_stream(db, stream).has_value(), "stream"); }));
    db.close();
  }
  f.add("reader", timed([&] {
          for (int pass = 0; pass < 2; ++pass) {
            BulkRecordReader reader(body);
            for (;;) {
              auto next = reader.next();
              must(next.has_value(), "reader");
              if (!*next) break;
            }
          }
        }));
  {
    const Embedded db = fresh_db(n++);
    auto engine = db.engine_handle().value();
    f.add("inserts", timed([&] {
            for (const MemoryRecord& r : records)
              must(engine->insert(memory_record_to_node_owned(r)).has_value(), "insert");
          }));
    f.add("derived", timed([&] {
            for (const MemoryRecord& r : records)
              must(replace_derived_indexes(*engine, nullptr, &r).has_value(), "derived");
          }));
    f.add("rebuilds", timed([&] {
            must(rebuild_derived_indexes_with_report(*engine).has_value(), "rebuild");
            must(rebuild_text_index_with_report(*engine).has_value(), "text rebuild");
          }));
    f.add("audit", timed([&] { must(audit_text_index(db, std::nullopt).value().passed, "audit"); }));
    f.add("audit reads", timed([&] {
            must(expected_text_index_entries(*engine, std::nullopt).has_value(), "expected");
            must(engine->partitions().scan(BackendPartition::TextIndex).has_value(), "scan");
          }));
    f.add("deep", timed([&] { must(audit_text_index_deep(db, std::nullopt).value().passed, "deep"); }));
    f.add("repair", timed([&] { must(repair_text_index(db).has_value(), "repair"); }));
    f.add("text rebuild",
          timed([&] { must(rebuild_text_index_with_report(*engine).has_value(), "text rebuild"); }));
    db.close();
  }
  {
    const Embedded db = fresh_db(n++);
    std::vector<MemoryRecord> copy = records;
    f.add("import", timed([&] { must(import_records_inner(db, std::move(copy)).has_value(), "import"); }));
    db.close();
  }
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const size_t count = argc > 1 ? std::stoull(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::mt19937_64 rng(argc > 3 ? std::stoull(argv[3]) : 1);
  const std::vector<std::string> words = vocabulary(rng, 5000);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<MemoryRecord> records;
  JsonWriter w;
  w.begin_array();
  for (size_t i = 0; i < count; ++i) {
    MemoryRecord r = make_record(rng, words, i);
    r.vector = std::vector<float>(384);
    for (float& x : *r.vector) x = g(rng);
    r.version = 1;
    write_stream_record(w, r);
    records.push_back(std::move(r));
  }
  w.end_array();
  const std::string body = std::move(w).finish().value();
  const auto header = encode_bulk_import_header(count);
  std::vector<uint8_t> stream(header.begin(), header.end());
  stream.insert(stream.end(), body.begin(), body.end());

  Figures f;
  int n = 0;
  for (int round = 0; round < rounds; ++round) one_round(records, stream, f, n);
  std::printf("records %zu, rounds %d, load %s\n", count, rounds, load_average().c_str());
  for (const auto& [name, s] : f.seconds) {
    const Spread sp = spread_of(s);
    std::printf("%-13s min %.3f  median %.3f  max %.3f s\n", name.c_str(), sp.min, sp.median, sp.max);
  }
  auto med = [&](const char* name) { return spread_of(f.seconds.at(name)).median; };
  std::printf("stream / (reader + inserts + derived)      %.2f\n",
              med("stream") / (med("reader") + med("inserts") + med("derived")));
  std::printf("import / (inserts + derived + rebuilds)    %.2f\n",
              med("import") / (med("inserts") + med("derived") + med("rebuilds")));
  std::printf("audit / its reads                          %.2f\n", med("audit") / med("audit reads"));
  std::printf("deep / the audit's reads                   %.2f\n", med("deep") / med("audit reads"));
  std::printf("repair / text rebuild                      %.2f\n", med("repair") / med("text rebuild"));
  return 0;
}
