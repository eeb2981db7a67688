// Deletes and replacements of records that share one field value: each takes its id off the
// scalar index's list of that value, a list as long as the records that share it. Three sides:
//   index remove   ScalarIndex::remove of every id of one list of n, in write order (the list
//                  alone, no engine);
//   engine delete  StorageEngine::del_unsynced of n nodes that carry "tag" = "shared" besides a
//                  field of their own, one after another, the log synced once at the end;
//   engine replace a second version of each of the n nodes, one insert each (the previous
//                  version's fields leave the lists, the new ones join them).
// Each side in a fresh engine (a directory under the given one; the in-memory backend stands in
// for the keyspace store), rounds alternating the sides. Prints seconds per side and round, then
// min / median / max, with the machine's load beside each round.
//
// Usage: field_delete_bench <empty dir> [records=10000] [rounds=3]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/backend/backend_registry.h"
#include "storage/engine/storage_engine.h"
#include "storage/secondary/scalar_index.h"

using namespace quelm;

namespace {

UnifiedNode tagged(uint64_t id, uint64_t version) {
  UnifiedNode n(id);
  n.set_field("tag", FieldValue::string("shared"));
  n.set_field("n", FieldValue::integer(int64_t(id)));
  n.set_field("version", FieldValue::integer(int64_t(version)));
  return n;
}

std::shared_ptr<StorageEngine> filled_engine(const std::filesystem::path& dir, uint64_t records) {
  std::filesystem::remove_all(dir);
  Config config;
  config.memory_limit = uint64_t{1} << 42;
  config.insert_lock_timeout_ms = 600'000;
  EngineOpenOptions options;
  options.registry.register_factory(BackendKind::Ostrel, &in_memory_factory);
  std::shared_ptr<StorageEngine> engine =
      bench::must(StorageEngine::open_with_config(dir, config, std::move(options)), "open");
  std::vector<UnifiedNode> nodes;
  for (uint64_t id = 1; id <= records; ++id) nodes.push_back(tagged(id, 1));
  BatchInsertOptions o;
  o.skip_existing_check = true;
  o.insert_mode = InsertMode::Incremental;
  bench::must(engine->batch_insert_with_opts(nodes, o), "fill");
  return engine;
}

double index_remove(uint64_t records) {
  ScalarIndex index;
  const FieldValue shared = FieldValue::string("shared");
  for (uint64_t id = 1; id <= records; ++id) index.insert("tag", shared, id);
  const auto start = bench::Clock::now();
  for (uint64_t id = 1; id <= records; ++id) index.remove("tag", shared, id);
  const double seconds = bench::seconds_since(start);
  if (index.listed("tag", shared) != 0) std::exit(1);
  return seconds;
}

double engine_delete(const std::filesystem::path& dir, uint64_t records) {
  std::shared_ptr<StorageEngine> engine = filled_engine(dir, records);
  const auto start = bench::Clock::now();
  uint64_t logged = 0;
  for (uint64_t id = 1; id <= records; ++id) logged = bench::must(engine->del_unsynced(id, "bench"), "delete");
  bench::must(engine->await_log_sync(logged, "bench"), "sync");
  const double seconds = bench::seconds_since(start);
  if (engine->field_value_listed("tag", FieldValue::string("shared")) != 0) std::exit(1);
  return seconds;
}

double engine_replace(const std::filesystem::path& dir, uint64_t records) {
  std::shared_ptr<StorageEngine> engine = filled_engine(dir, records);
  const auto start = bench::Clock::now();
  uint64_t logged = 0;
  for (uint64_t id = 1; id <= records; ++id) logged = bench::must(engine->insert_unsynced(tagged(id, 2)), "replace");
  bench::must(engine->await_log_sync(logged, "bench"), "sync");
  const double seconds = bench::seconds_since(start);
  if (engine->field_value_listed("tag", FieldValue::string("shared")) != records) std::exit(1);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [records] [rounds]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<double> removes, deletes, replaces;
  std::printf("| round | index remove s | engine delete s | engine replace s | load |\n|---|---:|---:|---:|---|\n");
  for (int round = 1; round <= rounds; ++round) {
    // The sides' order turns each round, so that none always runs first.
    double r = 0, d = 0, p = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: r = index_remove(records); break;
        case 1: d = engine_delete(dir / "delete", records); break;
        default: p = engine_replace(dir / "replace", records); break;
      }
    }
    removes.push_back(r);
    deletes.push_back(d);
    replaces.push_back(p);
    std::printf("| %d | %.4f | %.3f | %.3f | %s |\n", round, r, d, p, bench::load_average().c_str());
  }
  const auto show = [](const char* name, std::vector<double> v) {
    const bench::Spread s = bench::spread_of(std::move(v));
    std::printf("%s: %.4f / %.4f / %.4f s (min / median / max)\n", name, s.min, s.median, s.max);
  };
  std::printf("\n%llu records sharing one value\n", (unsigned long long)records);
  show("index remove", removes);
  show("engine delete", deletes);
  show("engine replace", replaces);
  std::filesystem::remove_all(dir);
  return 0;
}
