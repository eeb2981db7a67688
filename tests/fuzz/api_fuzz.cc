// The handle's statement entry: arbitrary statement text through query over a database kept in
// memory (a few nodes with fields, edges and vectors). Any text ends in a result or a clean
// error, and every plan gives its reservation back.
#include <string>

#include "api/graph_api.h"
#include "api/memory_guard.h"
#include "fuzz_target.h"

namespace quelm::fuzz::api_fuzz {
namespace {

// A fresh database per input, so that what one input writes never changes another's run.
Embedded seeded_handle() {
  Config config;
  config.storage_path = (scratch_dir() / "iql_query_db").string();
  config.backend = BackendKind::InMemory;
  auto db = Embedded::open_with_config(config);
  QUELM_FUZZ_CHECK(db.has_value());
  for (uint64_t id = 1; id <= 4; ++id) {
    api::NodeInput in{
        id,
        "node " + std::to_string(id),
        std::vector<float>{1.0f, float(id)},
        {{"type", Value::string(id % 2 ? "doc" : "person")}, {"year", Value::integer(int64_t(2019 + id))}}};
    QUELM_FUZZ_CHECK(api::insert_node(*db, std::move(in)).has_value());
  }
  QUELM_FUZZ_CHECK(api::add_edge(*db, 1, 2, "knows", std::nullopt, 5).has_value());
  return std::move(*db);
}

}  // namespace

QUELM_FUZZ_TARGET(iql_query) {
  const Embedded db = seeded_handle();
  const uint64_t before = api::allocated_bytes().load();
  auto result = api::query(db, std::string_view(reinterpret_cast<const char*>(data), size));
  if (result) {
    if (const auto* read = std::get_if<api::ReadResult<NodeRecord>>(&result->kind)) {
      for (const NodeRecord& row : read->nodes) QUELM_FUZZ_CHECK(row.is_alive);
    }
  } else {
    QUELM_FUZZ_CHECK(!result.error().message().empty());
  }
  QUELM_FUZZ_CHECK(api::allocated_bytes().load() == before);
  db.close();
}

QUELM_FUZZ_SEEDS(iql_query) {
  std::vector<std::vector<uint8_t>> out;
  for (std::string_view t :
       {"SELECT * FROM doc WHERE year > 2020", "FROM person ROLE \"admin\" AS OF 5",
        "SELECT year FROM Node#2", "INSERT NODE#9 TYPE doc {text: \"hi\", n: 1.5} VECTOR [0.5, 1.0]",
        "UPDATE NODE#1 SET year = 2001", "UPDATE NODE#77 SET VECTOR [1.0, 0.0]", "DELETE NODE#3",
        "RELATE NODE#1 --\"x\"--> NODE#4 WEIGHT 0.5", "RELATE NODE#1 --\"x\"--> NODE#99",
        "INSERT MESSAGE ASSISTANT \"ok\" TO THREAD#1", "FROM doc SIGUE 1..5 \"knows\" WITH TEMPERATURE 0.9",
        "FROM Conflict#1", "  (lisp)", "FROM doc AS OF 1 AS OF 2",
        "SELECT * FROM doc d JOIN person p ON d.year = p.year", "FROM doc WHERE year ~ \"x\", min = 0.5",
        "SELECT * FROM doc WHERE year = (SELECT year FROM person)", "SELECT\n*\nFROM\n"}) {
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

}  // namespace quelm::fuzz::api_fuzz
