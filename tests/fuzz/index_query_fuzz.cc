// Readers above the store: the vector-index file (from bytes, and as the mapped and the copy-mode
// loads read it from disk) and IQL statement text (parsed, and a parsed query compiled and run).
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "base/hash.h"

#include "db/cost_estimator.h"
#include "fuzz_target.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_persist.h"
#include "index/index_validate.h"
#include "model/vector.h"
#include "query/iql.h"
#include "query/planner.h"
#include "testing/failing_file_ops.h"
#include "testing/fake_node_source.h"

namespace quelm::fuzz::index_query_fuzz {

QUELM_FUZZ_TARGET(index_file) {
  std::vector<std::string> found;  // the integrity texts, as the reader finds them
  auto index = deserialize_from_bytes(ByteView(data, size), &found);
  if (!index) return;
  QUELM_FUZZ_CHECK(found == validate_index(**index));
  // What was read saves again, and the saved bytes read back.
  auto saved = serialize_to_bytes(**index, 0);
  if (!saved) return;  // a mapped vector without its range cannot be written
  QUELM_FUZZ_CHECK(deserialize_from_bytes(*saved).has_value());
}

QUELM_FUZZ_SEEDS(index_file) {
  std::vector<std::vector<uint8_t>> out;
  auto empty = CPIndex::init_default(IndexBackend::in_memory());
  if (auto b = serialize_to_bytes(*empty, 1)) out.push_back(*b);
  auto small = CPIndex::init_default(IndexBackend::in_memory());
  for (uint64_t i = 0; i < 4; ++i) {
    const float f = static_cast<float>(i);
    (void)small->add_with_level(u128{i + 1}, FilterBitset{}, VectorRepresentations::full({f, 1.0f - f, 0.5f}),
                                64 * (i + 1), i % 2);
  }
  if (auto b = serialize_to_bytes(*small, 2)) out.push_back(*b);
  return out;
}

// The mapped load of "vector_index.bin": the first byte says whether a sum file of the bytes
// lies beside it (the load then parses them) or a sum of other bytes (the load must refuse
// them); the rest is the file. Whatever loads saves again and reads back.
// The loader of a file on disk: the first byte picks the sum file (none, the bytes' own, a wrong
// one) and, for a copy-mode load, reads that move a few bytes at a time (the pieces' loop).
void load_scratch_file(const uint8_t* data, size_t size, bool map) {
  if (size == 0) return;
  clear_scratch_dir();
  const auto path = write_scratch_file("vector_index.bin", data + 1, size - 1);
  const uint8_t mode = data[0] % 3;  // 0: no sum, 1: the bytes' sum, 2: a wrong sum
  if (mode != 0) {
    u128 sum = hash128(ByteView(data + 1, size - 1));
    if (mode == 2) sum ^= 1;
    const std::string text = fmt::format("{:016x}{:016x}\n", u128_hi(sum), u128_lo(sum));
    (void)write_scratch_file("vector_index.bin.sum", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  testing::FailingFileOps ops;
  if ((data[0] / 3) % 2 == 1) ops.limit_transfers(7);
  auto index = load_from_file(path, map, ops);
  if (!index) return;
  QUELM_FUZZ_CHECK(mode != 2);
  QUELM_FUZZ_CHECK(index->backend().kind == (map ? IndexBackend::Kind::MmapFile : IndexBackend::Kind::InMemory));
  auto saved = serialize_to_bytes(*index, 0);
  if (!saved) return;
  QUELM_FUZZ_CHECK(deserialize_from_bytes(*saved).has_value());
}

QUELM_FUZZ_TARGET(index_file_mapped) { load_scratch_file(data, size, true); }
QUELM_FUZZ_TARGET(index_file_copy) { load_scratch_file(data, size, false); }

std::vector<std::vector<uint8_t>> loader_seeds(std::initializer_list<uint8_t> modes);

QUELM_FUZZ_SEEDS(index_file_mapped) { return loader_seeds({0, 1, 2}); }
QUELM_FUZZ_SEEDS(index_file_copy) { return loader_seeds({0, 1, 2, 3, 4, 5}); }

// A small index file behind each first byte of `modes`.
std::vector<std::vector<uint8_t>> loader_seeds(std::initializer_list<uint8_t> modes) {
  clear_scratch_dir();
  const auto path = scratch_dir() / "vector_index.bin";
  auto small = CPIndex::init_default(IndexBackend::in_memory());
  for (uint64_t i = 0; i < 4; ++i) {
    const float f = static_cast<float>(i);
    (void)small->add_with_level(u128{i + 1}, FilterBitset{}, VectorRepresentations::full({f, 1.0f - f, 0.5f}),
                                64 * (i + 1), i % 2);
  }
  if (!persist_to_file(*small, path, 2, *FileOps::system())) return {};
  const std::vector<uint8_t> file = read_whole_file(path);
  std::vector<std::vector<uint8_t>> out;
  for (uint8_t mode : modes) {
    std::vector<uint8_t> seed = {mode};
    seed.insert(seed.end(), file.begin(), file.end());
    out.push_back(std::move(seed));
  }
  return out;
}

namespace {

// A few nodes to run parsed queries over: records of two types, one deleted.
const std::shared_ptr<testing::FakeNodeSource>& query_source() {
  static const auto source = [] {
    auto s = std::make_shared<testing::FakeNodeSource>();
    for (uint64_t id = 1; id <= 6; ++id) {
      UnifiedNode n(id);
      n.set_field("type", FieldValue::string(id % 2 ? "docs" : "people"));
      n.set_field("year", FieldValue::integer(static_cast<int64_t>(2018 + id)));
      n.set_field("title", FieldValue::string(id % 3 ? "red apple pie" : "green pear"));
      n.set_field("id", FieldValue::integer(static_cast<int64_t>(id % 3)));
      s->put(n);
    }
    s->remove(6);
    return s;
  }();
  return source;
}

}  // namespace

QUELM_FUZZ_TARGET(iql) {
  // Any failure must be a clean error; nothing may crash or overflow the stack.
  auto statement = query::parse_iql_statement(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!statement) return;
  query::LogicalPlan plan;
  if (auto* q = std::get_if<query::Query>(&*statement)) {
    plan = query::into_logical_plan(std::move(*q));
  } else if (auto* select = std::get_if<query::SelectStatement>(&*statement)) {
    plan = query::into_logical_plan(std::move(*select));
  } else {
    return;
  }
  // A parsed query compiles to operators or fails cleanly, and so does running it.
  static CardinalityCounts counts;
  static std::shared_mutex counts_lock;
  static const std::shared_ptr<const IndexPort> index = new_in_memory_port();
  const CostEstimator estimator(counts, counts_lock, index);
  query::ExecContext ctx;
  ctx.source = query_source();
  ctx.budget = std::make_shared<query::MemoryBudget>(uint64_t{1} << 24);
  auto tree = query::optimize_and_compile(plan, ctx, estimator);
  if (!tree || !(*tree)->open()) return;
  for (int n = 0; n < 10000; ++n) {
    auto row = (*tree)->next();
    if (!row || !*row) return;
    QUELM_FUZZ_CHECK((*row)->id >= 1 && (*row)->id <= 5);  // stored and not deleted
  }
}

QUELM_FUZZ_SEEDS(iql) {
  std::vector<std::vector<uint8_t>> out;
  for (std::string_view t :
       {"FROM docs WHERE title = 'x' AND n > 3 LIMIT 5", "DELETE NODE#12", "INSERT NODE#1 TYPE doc {a: 1.5e3}",
        "SELECT a, b FROM docs JOIN (FROM x) ON a = b", "FROM docs AS OF 5 WITH TEMPERATURE 0.2",
        "MATCH Node#7 -> RELATE label", "SELECT title FROM docs WHERE year > 2020 AND title ~ \"red apple\"",
        "SELECT * FROM docs d JOIN people p ON d.id = p.id WHERE year != 2019",
        "SELECT * FROM docs WHERE id = (SELECT id FROM people WHERE year >= 2022)",
        "FROM docs WHERE title ~ \"pie\" RANK BY year DESC FETCH title, year", "FROM Node#3"}) {
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

}  // namespace quelm::fuzz::index_query_fuzz
