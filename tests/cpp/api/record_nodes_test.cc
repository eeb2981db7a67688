// Node writes that replace or delete a node holding a memory record keep the record's derived
// indexes (namespace, payload, text postings and statistics, sparse postings) in step at once,
// as the record layer's own writes do: after each write every family equals what a rebuild
// from the stored records makes of it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/graph_api.h"
#include "api_test_util.h"
#include "db/derived_index_writer.h"
#include "db/embedded_test_util.h"
#include "db/node_id.h"
#include "db/text_stats.h"
#include "testing/engine_internals.h"
#include "testing/temp_dir.h"

namespace quelm::api::record_nodes_test {
namespace {

using quelm::testing::make_record;

std::string error_of(const Status& s) { return s ? "<success>" : s.error().message(); }

class RecordNodes : public ::testing::Test {
 protected:
  // A record stored with its derived entries, as the record layer writes one.
  MemoryRecord store_record(std::string key, std::string payload) {
    MemoryRecord r = make_record("ns", std::move(key), std::move(payload), {{"topic", Value::string("t")}},
                                 std::map<uint32_t, float>{{3, 0.5f}});
    quelm::testing::store_node_only(db, r);
    EXPECT_TRUE(replace_derived_indexes(*quelm::testing::engine_of(db), nullptr, &r).has_value());
    return r;
  }
  std::string run(const std::string& text) {
    auto r = query(db, text);
    return r ? "<success>" : r.error().message();
  }
  uint64_t namespace_docs() {
    auto stats = load_text_namespace_stats(*quelm::testing::engine_of(db), "ns").value();
    return stats ? stats->doc_count : 0;
  }
  // Text-index keys that name the record's key ("ns\0token\0key" and its statistics).
  size_t text_entries_of(const std::string& key) {
    size_t n = 0;
    const std::vector<KeyValue> entries =
        quelm::testing::EngineInternals::backend(*quelm::testing::engine_of(db))
            .scan(BackendPartition::TextIndex)
            .value();
    for (const auto& [k, v] : entries) {
      if (k.ends_with(std::string(1, '\0') + key)) ++n;
    }
    return n;
  }

  quelm::testing::TempDir dir;
  Embedded db = quelm::testing::open_handle(dir.path());
};

TEST_F(RecordNodes, IqlDeleteRemovesPostingsAndStatisticsAtOnce) {
  const MemoryRecord kept = store_record("k0", "alpha beta");
  const MemoryRecord gone = store_record("k1", "alpha gamma");
  ASSERT_GT(text_entries_of("k1"), 0u);
  ASSERT_EQ(namespace_docs(), 2u);

  ASSERT_EQ(run("DELETE NODE#" + u128_to_string(gone.node_id)), "<success>");
  EXPECT_EQ(text_entries_of("k1"), 0u);
  EXPECT_EQ(namespace_docs(), 1u);
  EXPECT_EQ(load_text_term_stats(*quelm::testing::engine_of(db), "ns", "gamma").value().value_or(0), 0u);
  EXPECT_EQ(load_text_term_stats(*quelm::testing::engine_of(db), "ns", "alpha").value().value_or(0), 1u);
  quelm::testing::expect_families_equal_rebuild(db);
  EXPECT_GT(text_entries_of("k0"), 0u);
}

TEST_F(RecordNodes, EveryWriteOfARecordNodeKeepsTheFamiliesInStep) {
  struct Case {
    std::string_view name;
    std::function<std::string(const MemoryRecord&)> write;
  };
  const Case cases[] = {
      {"IQL UPDATE of the payload",
       [&](const MemoryRecord& r) {
         return run("UPDATE NODE#" + u128_to_string(r.node_id) + " SET __quelm_payload = \"delta epsilon\"");
       }},
      {"IQL UPDATE of a metadata field",
       [&](const MemoryRecord& r) {
         return run("UPDATE NODE#" + u128_to_string(r.node_id) + " SET topic = \"u\"");
       }},
      {"IQL INSERT NODE over the record",
       [&](const MemoryRecord& r) {
         return run("INSERT NODE#" + u128_to_string(r.node_id) + " TYPE doc {a: 1}");
       }},
      {"delete_node", [&](const MemoryRecord& r) { return error_of(delete_node(db, r.node_id, "test")); }},
      {"insert_node over the record",
       [&](const MemoryRecord& r) {
         return error_of(insert_node(db, NodeInput{r.node_id, "plain", {}, {}}));
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryRecord r = store_record("key" + std::to_string(i++), "alpha beta gamma");
    ASSERT_EQ(c.write(r), "<success>");
    quelm::testing::expect_families_equal_rebuild(db);
  }
}

// A record's id derives from its namespace and key, and every read, put and delete finds the
// record by that id alone. A node write that would rename a record node (to another namespace
// or key) is refused before anything is stored: the record would be addressed by no name, its
// old name would report a collision, and a later put of the old name would destroy it. The
// record stays found under its name, with its entries, and nothing appears under the other.
TEST_F(RecordNodes, ANodeWriteThatWouldRenameARecordIsRefused) {
  struct Case {
    std::string_view name;
    std::string ns, key;  // where the write would take the record
    std::function<std::string(const MemoryRecord&)> write;
  };
  const auto update = [&](const MemoryRecord& r, std::string_view field, std::string_view value) {
    return run("UPDATE NODE#" + u128_to_string(r.node_id) + " SET " + std::string(field) + " = \"" +
               std::string(value) + "\"");
  };
  const auto graph_insert = [&](const MemoryRecord& r, std::string ns, std::string key) {
    NodeInput input{r.node_id, std::nullopt, std::nullopt, {}};
    input.fields = {{"__quelm_namespace", Value::string(std::move(ns))},
                    {"__quelm_key", Value::string(std::move(key))},
                    {"__quelm_payload", Value::string(r.payload)},
                    {"__quelm_created_at_ms", Value::integer(1000)},
                    {"__quelm_updated_at_ms", Value::integer(1000)},
                    {"__quelm_version", Value::integer(1)}};
    return error_of(insert_node(db, std::move(input)));
  };
  const Case cases[] = {
      {"IQL UPDATE of the namespace", "elsewhere", "m0",
       [&](const MemoryRecord& r) { return update(r, "__quelm_namespace", "elsewhere"); }},
      {"IQL UPDATE of the key", "ns", "moved1", [&](const MemoryRecord& r) { return update(r, "__quelm_key", "moved1"); }},
      {"insert_node under another namespace and key", "far", "moved2",
       [&](const MemoryRecord& r) { return graph_insert(r, "far", "moved2"); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_key = "m" + std::to_string(i);
    const std::string word = "zeta" + std::to_string(i++);  // this record's own word
    store_record("stays" + old_key, "alpha");
    const MemoryRecord r = store_record(old_key, "alpha " + word);
    EXPECT_EQ(c.write(r), fmt::format("Validation error on node_id: node_id does not match deterministic "
                                      "namespace/key hash for namespace='{}' key='{}'",
                                      c.ns, c.key));

    const auto keys_of = [](const Result<std::vector<MemorySearchHit>>& hits) {
      std::vector<std::string> keys;
      EXPECT_TRUE(hits) << hits.error().message();
      if (hits) {
        for (const MemorySearchHit& h : *hits) keys.push_back(h.record.namespace_ + "/" + h.record.key);
      }
      return keys;
    };
    const std::string old_name = "ns/" + old_key;
    const std::string new_name = c.ns + "/" + c.key;
    EXPECT_EQ(keys_of(db.lexical_search("ns", word, {}, 10)), std::vector<std::string>{old_name});
    if (c.ns != "ns") {
      EXPECT_EQ(keys_of(db.lexical_search(c.ns, word, {}, 10)), std::vector<std::string>{});
    }
    const std::vector<std::string> sparse = keys_of(db.sparse_memory_search(c.ns, {{3, 1.0f}}, {}, 100));
    EXPECT_EQ(std::count(sparse.begin(), sparse.end(), new_name), 0);
    MemoryListOptions all;
    all.limit = 100;
    for (const std::string& ns : {std::string("ns"), c.ns}) {
      const Result<MemoryListPage> page = db.list(ns, all);
      ASSERT_TRUE(page) << page.error().message();
      std::vector<std::string> listed;
      for (const MemoryRecord& l : page->records) listed.push_back(ns + "/" + l.key);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), old_name), ns == "ns" ? 1 : 0) << ns;
      EXPECT_EQ(std::count(listed.begin(), listed.end(), new_name), 0) << ns;
    }
    // The old name is still the record's: a get finds it unchanged and a put replaces it.
    const auto old = db.get("ns", old_key);
    ASSERT_TRUE(old && old->has_value()) << (old ? "absent" : old.error().message());
    EXPECT_EQ((*old)->payload, r.payload);
    EXPECT_EQ((*old)->version, r.version);
    const auto other = db.get(c.ns, c.key);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_FALSE(other->has_value());
    MemoryInput in;
    in.namespace_ = "ns";
    in.key = old_key;
    in.payload = "replaced";
    const auto put = db.put(in);
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(put->version, r.version + 1);
    quelm::testing::expect_families_equal_rebuild(db);
  }
}

// A record already stored under an id its name does not derive (as a store written before
// renames were refused may hold) stays editable where it is: a write that keeps its name
// passes, and so does one that gives it back the name of its id; another rename is refused.
TEST_F(RecordNodes, ARecordUnderAnotherNamesIdStaysEditable) {
  MemoryRecord stray = make_record("ns", "stray", "old words");
  stray.node_id = memory_node_id("ns", "origin");
  quelm::testing::store_node_only(db, stray);
  ASSERT_TRUE(replace_derived_indexes(*quelm::testing::engine_of(db), nullptr, &stray).has_value());
  const std::string node = "UPDATE NODE#" + u128_to_string(stray.node_id);
  EXPECT_EQ(run(node + " SET __quelm_payload = \"new words\""), "<success>");
  EXPECT_EQ(run(node + " SET __quelm_key = \"elsewhere\""),
            "Validation error on node_id: node_id does not match deterministic namespace/key hash for "
            "namespace='ns' key='elsewhere'");
  EXPECT_EQ(run(node + " SET __quelm_key = \"origin\""), "<success>");
  const auto got = db.get("ns", "origin");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->payload, "new words");
  quelm::testing::expect_families_equal_rebuild(db);
}

// Edges added to a record node leave its record, and so its derived entries, as they were.
TEST_F(RecordNodes, EdgesOnRecordNodesKeepTheirEntries) {
  const MemoryRecord a = store_record("a", "one two");
  const MemoryRecord b = store_record("b", "three");
  ASSERT_EQ(error_of(add_edge(db, a.node_id, b.node_id, "links", std::nullopt, std::nullopt)), "<success>");
  ASSERT_EQ(
      run("RELATE NODE#" + u128_to_string(b.node_id) + " --\"back\"--> NODE#" + u128_to_string(a.node_id)),
      "<success>");
  EXPECT_EQ(get_node(db, a.node_id).value()->edges.size(), 1u);
  EXPECT_EQ(get_node(db, b.node_id).value()->edges.size(), 2u);
  quelm::testing::expect_families_equal_rebuild(db);
}

// Graph writes settle what they owe the derived indexes, over record nodes and plain ones alike:
// the session's clean close leaves its mark, and what the next open trusts equals a rebuild.
TEST_F(RecordNodes, GraphWritesKeepTheCleanCloseMark) {
  MemoryInput in;
  in.namespace_ = "ns";
  in.key = "k0";
  in.payload = "alpha beta";
  const MemoryRecord r = db.put(in).value();
  const std::string id = u128_to_string(r.node_id);
  ASSERT_EQ(run("UPDATE NODE#" + id + " SET __quelm_payload = \"gamma delta\""), "<success>");
  ASSERT_EQ(run("INSERT NODE#7 TYPE doc {a: 1}"), "<success>");
  ASSERT_EQ(run("INSERT NODE#8 TYPE doc {a: 2}"), "<success>");
  ASSERT_EQ(run("RELATE NODE#7 --\"cites\"--> NODE#" + id + " WEIGHT 1.5"), "<success>");
  ASSERT_EQ(error_of(delete_node(db, 8, "test")), "<success>");
  db.close();
  const Embedded again = quelm::testing::open_handle(dir.path());
  EXPECT_EQ(again.derived_check_at_open(), DerivedCheckAtOpen::SkippedAfterCleanClose);
  const std::vector<MemorySearchHit> hits = again.lexical_search("ns", "gamma", {}, 10).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.key, "k0");
  quelm::testing::expect_families_equal_rebuild(again);
}

}  // namespace
}  // namespace quelm::api::record_nodes_test
