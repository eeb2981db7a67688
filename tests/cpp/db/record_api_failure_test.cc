// A fault at each write step of put and delete_, through a backend that fails the chosen call:
// what the caller is told, what is stored afterwards (node, shredded row, history, derived
// indexes) and which audit record is written.
#include <gtest/gtest.h>

#include <functional>

#include "db/index_rebuild.h"
#include "record_api_test_util.h"
#include "storage/engine/shredded_rows.h"
#include "testing/engine_internals.h"

namespace quelm::testing::record_api_failure_test {
namespace {

using Call = FailingBackend::Call;
using Fault = std::function<bool(Call, BackendPartition, std::string_view key)>;

bool is_derived_partition(BackendPartition p) {
  return p == BackendPartition::NamespaceIndex || p == BackendPartition::PayloadIndex ||
         p == BackendPartition::TextIndex || p == BackendPartition::SparseIndex;
}

void inject(RecordHandle& h, Fault fault) {
  h.backend->fault = [fault](Call c, BackendPartition p, std::string_view key) -> std::optional<Error> {
    if (fault(c, p, key)) return Error::io_other("injected fault");
    return std::nullopt;
  };
}

MemoryInput version_input(int n) {
  MemoryInput in = input_of("main", "k", n == 1 ? "red fox" : "blue dog jumps");
  in.metadata["n"] = Value::integer(n);
  in.sparse_vector = std::map<uint32_t, float>{{uint32_t(n), 0.5f}};
  return in;
}

std::optional<int64_t> shredded_n(const RecordHandle& h) {
  const auto row =
      ShreddedRowStore::get(EngineInternals::backend(*engine_of(*h)), memory_node_id("main", "k")).value();
  if (!row || !row->contains("n")) return std::nullopt;
  return std::get<int64_t>(row->at("n").value);
}

// What a put of version 2 over version 1 leaves when one step fails. The shredded row and the
// snapshot ride in the derived batch: a put never stands acknowledged without them, and never
// leaves them written for a put it reports failed.
struct PutCase {
  const char* step;
  Fault fault;
  bool put_succeeds;
  uint64_t stored_version;     // of the node
  int64_t shredded;            // the row's "n"
  std::vector<uint64_t> history;
  bool derived_current;        // the derived families equal a rebuild
};

TEST(RecordApiFailureTest, AFaultAtEachWriteStepOfPut) {
  const PutCase cases[] = {
      {"no fault", [](Call, BackendPartition, auto) { return false; }, true, 2, 2, {1, 2}, true},
      // The history is read before anything is written: a failed read changes nothing.
      {"history read",
       [](Call c, BackendPartition p, auto) { return c == Call::ScanPrefix && p == BackendPartition::Versions; },
       false, 1, 1, {1}, true},
      {"node insert", [](Call c, BackendPartition p, auto) { return c == Call::Put && p == BackendPartition::Default; },
       false, 1, 1, {1}, true},
      {"derived batch", [](Call c, BackendPartition p, auto) { return c == Call::WriteBatch && is_derived_partition(p); },
       false, 2, 1, {1}, false},
      // The state records travel in the derived batch: one that cannot be read stops it whole.
      {"state load",
       [](Call c, BackendPartition p, std::string_view k) {
         return c == Call::Get && p == BackendPartition::InternalMetadata && k == "text_index_state";
       },
       false, 2, 1, {1}, false},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.step);
    RecordHandle h = open_record_handle();
    ASSERT_TRUE(h->put(version_input(1)).has_value());
    const DerivedSnapshot derived_v1 = derived_snapshot(*engine_of(*h));
    inject(h, c.fault);
    const Result<MemoryRecord> put = h->put(version_input(2));
    h.backend->clear_failures();
    EXPECT_EQ(put.has_value(), c.put_succeeds) << (put ? "" : put.error().message());
    EXPECT_EQ(audit_lines(h).back(), c.put_succeeds ? "put ok main/k -" : "put err main/k -");
    const std::optional<MemoryRecord> stored = h->get("main", "k").value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, c.stored_version);
    EXPECT_EQ(shredded_n(h), c.shredded);
    EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k"), c.history);
    if (c.derived_current) {
      expect_families_equal_rebuild(*h);
    } else {
      // Still version 1's entries, until a rebuild.
      EXPECT_EQ(derived_snapshot(*engine_of(*h)), derived_v1);
      ASSERT_TRUE(rebuild_derived_indexes_with_report(*engine_of(*h)).has_value());
      ASSERT_TRUE(rebuild_text_index_with_report(*engine_of(*h)).has_value());
      ASSERT_TRUE(rebuild_sparse_index_with_report(*engine_of(*h)).has_value());
      EXPECT_NE(derived_snapshot(*engine_of(*h)), derived_v1);
    }
  }
}

// What a delete of a stored record leaves when one step fails.
struct DeleteCase {
  const char* step;
  Fault fault;
  const char* audit;  // the last audit line after the delete
  bool node_gone;
  std::vector<uint64_t> history;
  bool derived_current;
};

TEST(RecordApiFailureTest, AFaultAtEachWriteStepOfDelete) {
  const DeleteCase cases[] = {
      {"node delete", [](Call c, BackendPartition p, auto) { return c == Call::Delete && p == BackendPartition::Default; },
       "delete err main/k memory delete", false, {1}, true},
      {"derived batch", [](Call c, BackendPartition p, auto) { return c == Call::WriteBatch && is_derived_partition(p); },
       "put ok main/k -", true, {1}, false},
      {"history purge",
       [](Call c, BackendPartition p, auto) { return c == Call::ScanPrefix && p == BackendPartition::Versions; },
       "delete ok main/k memory delete", true, {1}, true},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.step);
    RecordHandle h = open_record_handle();
    ASSERT_TRUE(h->put(version_input(1)).has_value());
    const DerivedSnapshot derived_v1 = derived_snapshot(*engine_of(*h));
    inject(h, c.fault);
    const Result<bool> deleted = h->delete_("main", "k");
    h.backend->clear_failures();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_NE(deleted.error().message().find("injected fault"), std::string::npos) << deleted.error().message();
    EXPECT_EQ(audit_lines(h).back(), c.audit);
    EXPECT_EQ(h->get("main", "k").value().has_value(), !c.node_gone);
    EXPECT_EQ(history_versions(EngineInternals::backend(*engine_of(*h)), "main", "k"), c.history);
    if (c.derived_current) {
      expect_families_equal_rebuild(*h);
    } else {
      EXPECT_EQ(derived_snapshot(*engine_of(*h)), derived_v1);
    }
  }
}

}  // namespace
}  // namespace quelm::testing::record_api_failure_test
