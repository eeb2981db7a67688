// The handle's IQL and graph members on 100,000 nodes (10 fields each, edges to 5 others), in
// one process:
//   - query of a SELECT with one equality filter keeping 1% of the nodes, of one keeping 50%, and
//     of a SELECT of one node by id, against SQLite's C library on the same rows (an in-memory
//     database with an index on the 1% filter's field, none on the 50% filter's, the id as
//     SQLite's primary key). Both sides return every column of every row (QuelmDB's rows as
//     NodeRecords, SQLite's read column by column);
//   - the memory guard's share of the filter query: its estimate and reservation timed alone;
//   - graph_bfs and graph_page_rank on the handle against GraphTraverser and GraphDataScience
//     called directly over the engine.
// Each run times both sides of a pair call by call, alternating the side that leads, after
// checking that they give the same answer. Run it pinned to one core:
//
//   taskset -c 5 iql_handle_bench [nodes, default 100000] [runs, default 3] [filter-only [repeats] | id-only]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "api/graph_api.h"
#include "api/graph_ops.h"
#include "api/memory_guard.h"
#include "bench_util.h"
#include "query/engine_node_source.h"
#include "query/iql.h"

namespace quelm::bench {
namespace {

constexpr int kCategories = 100;  // the filter keeps one category: 1% of the nodes
constexpr int kEdges = 5;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

UnifiedNode make_node(uint64_t i, uint64_t n, uint32_t label) {
  UnifiedNode node(NodeId(i + 1));
  node.set_field("type", FieldValue::string("doc"));
  node.set_field("cat", FieldValue::integer(int64_t(i % kCategories)));
  node.set_field("name", FieldValue::string("node " + std::to_string(i)));
  node.set_field("score", FieldValue::float64(double(i % 1000) / 7.0));
  node.set_field("n2", FieldValue::integer(int64_t(i % 7)));
  node.set_field("tag", FieldValue::string("t" + std::to_string(i % 13)));
  node.set_field("flag", FieldValue::boolean(i % 2 == 0));
  node.set_field("year", FieldValue::integer(int64_t(1990 + i % 35)));
  node.set_field("text", FieldValue::string("some text about item " + std::to_string(i * 31)));
  node.set_field("owner", FieldValue::string("user" + std::to_string(i % 211)));
  for (int k = 0; k < kEdges; ++k) {
    node.edges.push_back(Edge{NodeId((i * 31 + uint64_t(k) * 7919 + 1) % n + 1), label, 1.0f, false, 1000});
  }
  return node;
}

struct Database {
  Embedded db;
  std::shared_ptr<StorageEngine> engine;
  sqlite3* lite = nullptr;
};

Embedded open_handle() {
  Config config;
  config.storage_path = (std::filesystem::temp_directory_path() / "iql_handle_bench").string();
  config.backend = BackendKind::InMemory;
  auto db = Embedded::open_with_config(config);
  if (!db) die(db.error().message());
  return std::move(*db);
}

void exec(sqlite3* lite, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : "sqlite");
}

// The same rows in both: QuelmDB through the engine's insert, SQLite in one transaction.
void load(Database& d, uint64_t n) {
  const uint32_t label = d.engine->intern_label("link").value();
  for (uint64_t i = 0; i < n; ++i) {
    if (auto st = d.engine->insert(make_node(i, n, label)); !st) die(st.error().message());
  }
  if (sqlite3_open(":memory:", &d.lite) != SQLITE_OK) die("sqlite open");
  exec(d.lite,
       "CREATE TABLE nodes (id INTEGER PRIMARY KEY, type TEXT, cat INTEGER, name TEXT, score REAL, n2 "
       "INTEGER, "
       "tag TEXT, flag INTEGER, year INTEGER, text TEXT, owner TEXT)");
  exec(d.lite, "CREATE TABLE edges (src INTEGER, dst INTEGER, label TEXT)");
  exec(d.lite, "BEGIN");
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* edge = nullptr;
  sqlite3_prepare_v2(d.lite, "INSERT INTO nodes VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &put, nullptr);
  sqlite3_prepare_v2(d.lite, "INSERT INTO edges VALUES (?,?,'link')", -1, &edge, nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    const UnifiedNode node = make_node(i, n, label);
    const auto text = [&](const char* f) { return *node.get_field(f)->get_if<FieldKind::String>(); };
    const auto integer = [&](const char* f) { return *node.get_field(f)->get_if<FieldKind::Int>(); };
    sqlite3_bind_int64(put, 1, int64_t(i + 1));
    const std::string strings[] = {text("type"), text("name"), text("tag"), text("text"), text("owner")};
    sqlite3_bind_text(put, 2, strings[0].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(put, 3, integer("cat"));
    sqlite3_bind_text(put, 4, strings[1].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(put, 5, *node.get_field("score")->get_if<FieldKind::Float>());
    sqlite3_bind_int64(put, 6, integer("n2"));
    sqlite3_bind_text(put, 7, strings[2].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(put, 8, *node.get_field("flag")->get_if<FieldKind::Bool>() ? 1 : 0);
    sqlite3_bind_int64(put, 9, integer("year"));
    sqlite3_bind_text(put, 10, strings[3].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 11, strings[4].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(put) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(put);
    for (const Edge& e : node.edges) {
      sqlite3_bind_int64(edge, 1, int64_t(i + 1));
      sqlite3_bind_int64(edge, 2, int64_t(e.target));
      if (sqlite3_step(edge) != SQLITE_DONE) die("sqlite edge");
      sqlite3_reset(edge);
    }
  }
  sqlite3_finalize(put);
  sqlite3_finalize(edge);
  exec(d.lite, "COMMIT");
  exec(d.lite, "CREATE INDEX nodes_cat ON nodes(cat)");
}

// One SQLite row as a caller takes it: every column copied out.
struct LiteRow {
  int64_t id = 0;
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

std::vector<LiteRow> lite_rows(sqlite3_stmt* stmt) {
  std::vector<LiteRow> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    LiteRow r;
    r.id = sqlite3_column_int64(stmt, 0);
    for (int c = 1; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        r.texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
      } else {
        r.numbers.push_back(sqlite3_column_double(stmt, c));
      }
    }
    rows.push_back(std::move(r));
  }
  sqlite3_reset(stmt);
  return rows;
}

std::vector<NodeRecord> quelm_rows(const Embedded& db, const std::string& text) {
  auto r = api::query(db, text);
  if (!r) die(r.error().message());
  return std::get<api::ReadResult<NodeRecord>>(r->kind).nodes;
}

std::set<uint64_t> ids_of(const std::vector<NodeRecord>& rows) {
  std::set<uint64_t> out;
  for (const auto& r : rows) out.insert(uint64_t(r.id));
  return out;
}
std::set<uint64_t> ids_of(const std::vector<LiteRow>& rows) {
  std::set<uint64_t> out;
  for (const auto& r : rows) out.insert(uint64_t(r.id));
  return out;
}

// Seconds per call of `op`, over `reps` calls.
double per_call(int reps, const std::function<void(int)>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) op(i);
  return seconds_since(start) / reps;
}

struct Pair {
  const char* name;
  const char* peer;
  std::vector<double> ours, theirs;  // seconds per call, one per run
};

void print_pair(const Pair& p) {
  std::vector<double> ratios;  // our speed over the peer's
  for (size_t i = 0; i < p.ours.size(); ++i) ratios.push_back(p.theirs[i] / p.ours[i]);
  const Spread r = spread_of(ratios);
  const Spread o = spread_of(p.ours);
  const Spread t = spread_of(p.theirs);
  std::printf("| %s | %.1f us | %s %.1f us | %.2fx / %.2fx / %.2fx |\n", p.name, o.median * 1e6, p.peer,
              t.median * 1e6, r.min, r.median, r.max);
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  using namespace quelm;
  using namespace quelm::bench;
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  Database d{open_handle(), nullptr, nullptr};
  d.engine = d.db.engine_handle().value();
  const auto load_start = Clock::now();
  load(d, n);
  std::fprintf(stderr, "loaded %llu nodes in %.1f s\n", (unsigned long long)n, seconds_since(load_start));

  const std::string filter = "SELECT * FROM doc WHERE cat = 7";
  const std::string half = "SELECT * FROM doc WHERE flag = true";
  sqlite3_stmt* lite_filter = nullptr;
  sqlite3_stmt* lite_half = nullptr;
  sqlite3_stmt* lite_id = nullptr;
  sqlite3_prepare_v2(d.lite, "SELECT * FROM nodes WHERE cat = 7", -1, &lite_filter, nullptr);
  sqlite3_prepare_v2(d.lite, "SELECT * FROM nodes WHERE flag = 1", -1, &lite_half, nullptr);
  sqlite3_prepare_v2(d.lite, "SELECT * FROM nodes WHERE id = ?", -1, &lite_id, nullptr);
  const auto lite_by_id = [&](uint64_t id) {
    sqlite3_bind_int64(lite_id, 1, int64_t(id));
    return lite_rows(lite_id);
  };
  const auto id_of = [n](int i) { return uint64_t((uint64_t(i) * 2654435761u) % n + 1); };

  // The answers agree before anything is timed.
  if (ids_of(quelm_rows(d.db, filter)) != ids_of(lite_rows(lite_filter)) ||
      ids_of(lite_rows(lite_filter)).size() != n / kCategories) {
    die("filter answers differ: " + std::to_string(ids_of(quelm_rows(d.db, filter)).size()) + " against " +
        std::to_string(ids_of(lite_rows(lite_filter)).size()));
  }
  if (ids_of(quelm_rows(d.db, half)) != ids_of(lite_rows(lite_half)) ||
      ids_of(lite_rows(lite_half)).size() != (n + 1) / 2) {
    die("50% filter answers differ");
  }
  for (int i = 0; i < 50; ++i) {
    if (ids_of(quelm_rows(d.db, "SELECT * FROM Node#" + std::to_string(id_of(i)))) !=
        ids_of(lite_by_id(id_of(i)))) {
      die("id answers differ");
    }
  }
  const std::vector<NodeId> roots = {1};
  const query::EngineNodeSource source(d.engine);
  if (api::graph_bfs(d.db, roots, 3, query::Direction::Forward).value() !=
      query::GraphTraverser(source).bfs_traverse(roots, 3, query::Direction::Forward).value()) {
    die("bfs answers differ");
  }

  if (argc > 3 && std::string(argv[3]) == "filter-only") {  // for a profiler: the 1% and 50% filters alone
    const int times = argc > 4 ? std::atoi(argv[4]) : 1;  // repeats of each, for a longer profile
    const double one = per_call(20 * times, [&](int) { quelm_rows(d.db, filter); });
    const double fifty = per_call(4 * times, [&](int) { quelm_rows(d.db, half); });
    std::printf("1%% filter %.1f us; 50%% filter %.1f us\n", one * 1e6, fifty * 1e6);
    return 0;
  }
  if (argc > 3 && std::string(argv[3]) == "id-only") {  // for a profiler: id lookups alone
    const double t =
        per_call(200'000, [&](int i) { quelm_rows(d.db, "SELECT * FROM Node#" + std::to_string(id_of(i))); });
    const double get = per_call(200'000, [&](int i) { (void)d.engine->get(NodeId(id_of(i))); });
    const double parse = per_call(200'000, [&](int i) {
      (void)query::parse_iql_statement("SELECT * FROM Node#" + std::to_string(id_of(i)));
    });
    std::printf("id lookup %.2f us; engine get %.2f us; parse %.2f us\n", t * 1e6, get * 1e6, parse * 1e6);
    return 0;
  }

  for (int i = 0; i < 100; ++i) {  // warm the node cache and allocator for both graph sides alike
    (void)api::graph_bfs(d.db, roots, 3, query::Direction::Forward);
    (void)query::GraphTraverser(source).bfs_traverse(roots, 3, query::Direction::Forward);
  }

  Pair filter_pair{"SELECT, equality filter keeping 1%", "SQLite (index)", {}, {}};
  Pair half_pair{"SELECT, equality filter keeping 50%", "SQLite (scan)", {}, {}};
  Pair id_pair{"SELECT of one node by id", "SQLite (primary key)", {}, {}};
  Pair bfs_pair{"graph_bfs, depth 3", "GraphTraverser", {}, {}};
  Pair rank_pair{"graph_page_rank, 10 iterations", "GraphDataScience", {}, {}};
  std::vector<double> guard_share, guard_id_share;
  query::LogicalPlan plan =
      query::into_logical_plan(std::get<query::SelectStatement>(query::parse_iql_statement(filter).value()));

  for (int run = 0; run < runs; ++run) {
    // Calls alternate between the sides (which one leads alternates too), so that a drift of
    // the engine's caches or of the machine's load falls on both alike.
    const auto timed = [&](Pair& p, int reps, const std::function<void(int)>& ours,
                           const std::function<void(int)>& theirs) {
      double ours_s = 0, theirs_s = 0;
      for (int i = 0; i < reps; ++i) {
        const bool ours_leads = (i + run) % 2 == 0;
        for (int side = 0; side < 2; ++side) {
          const bool is_ours = (side == 0) == ours_leads;
          const auto start = Clock::now();
          (is_ours ? ours : theirs)(i);
          (is_ours ? ours_s : theirs_s) += seconds_since(start);
        }
      }
      p.ours.push_back(ours_s / reps);
      p.theirs.push_back(theirs_s / reps);
    };
    timed(filter_pair, 20, [&](int) { quelm_rows(d.db, filter); }, [&](int) { lite_rows(lite_filter); });
    timed(half_pair, 4, [&](int) { quelm_rows(d.db, half); }, [&](int) { lite_rows(lite_half); });
    timed(
        id_pair, 5000, [&](int i) { quelm_rows(d.db, "SELECT * FROM Node#" + std::to_string(id_of(i))); },
        [&](int i) { lite_by_id(id_of(i)); });
    timed(
        bfs_pair, 200, [&](int) { (void)api::graph_bfs(d.db, roots, 3, query::Direction::Forward); },
        [&](int) { (void)query::GraphTraverser(source).bfs_traverse(roots, 3, query::Direction::Forward); });
    timed(
        rank_pair, 2, [&](int) { (void)api::graph_page_rank(d.db, roots, 10, 0.85, 0.0); },
        [&](int) { (void)query::GraphDataScience(source).page_rank(roots, 10, 0.85, 0.0); });
    const double guard = per_call(20000, [&](int) {
      const uint64_t peak = api::estimate_plan_peak(plan, api::engine_estimate_inputs(*d.engine));
      auto reservation = api::Reservation::reserve(peak);
      if (!reservation) die("reservation refused");
    });
    guard_share.push_back(guard / filter_pair.ours.back());
    guard_id_share.push_back(guard / id_pair.ours.back());
  }

  std::printf("nodes %llu, %d runs, load %s\n\n", (unsigned long long)n, runs, load_average().c_str());
  std::printf(
      "| operation | QuelmDB (median) | peer (median) | speed vs peer min / median / max "
      "|\n|---|---|---|---|\n");
  print_pair(filter_pair);
  print_pair(half_pair);
  print_pair(id_pair);
  print_pair(bfs_pair);
  print_pair(rank_pair);
  const Spread gi = spread_of(guard_id_share);
  std::printf("\nguard share of the SELECT of one node by id: %.2f%% / %.2f%% / %.2f%%\n", gi.min * 100,
              gi.median * 100, gi.max * 100);
  const Spread g = spread_of(guard_share);
  std::printf("\nguard (estimate + reservation) share of the filter SELECT: %.4f%% / %.4f%% / %.4f%%\n",
              g.min * 100, g.median * 100, g.max * 100);
  sqlite3_finalize(lite_filter);
  sqlite3_finalize(lite_half);
  sqlite3_finalize(lite_id);
  sqlite3_close(d.lite);
  return 0;
}
