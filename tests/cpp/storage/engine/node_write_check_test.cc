// The check every node write passes before it is logged, and its form for every logged write
// before it is replayed: both refuse exactly what could never be applied or read back.
#include <gtest/gtest.h>

#include <limits>

#include "base/rfc3339.h"

#include "storage/engine/node_write_check.h"
#include "storage/wal/wal_format.h"
#include "engine_test_util.h"

namespace quelm::node_write_check_test {
namespace {

using namespace quelm::testing;

TEST(NodeWriteCheck, RefusesWhatCouldNeverBeAppliedOrReadBack) {
  auto cosine = new_in_memory_port();
  HnswConfig euclidean_config;
  euclidean_config.metric = DistanceMetric::Euclidean;
  auto euclidean = port_over(CPIndex::init(euclidean_config, IndexBackend::in_memory()).value());

  auto with_edges = [](size_t n) {
    UnifiedNode node = vector_node(1);
    node.edges.assign(n, Edge{2, 0, 1.0f, false, 0});
    return node;
  };
  auto with_vector = [](std::vector<float> v) {
    UnifiedNode node = vector_node(1);
    node.vector = VectorRepresentations::full(std::move(v));
    return node;
  };
  UnifiedNode no_vector = vector_node(1);
  no_vector.vector = VectorRepresentations::none();
  UnifiedNode oversized = vector_node(1);
  oversized.byte_fields.emplace("blob", Bytes(kWalMaxRecordLen));
  UnifiedNode not_utf8 = vector_node(1);
  not_utf8.set_field("s", FieldValue::string("\xff\xfe"));
  // Read from text with an offset, the time lies in a year whose text has one digit more than a
  // date-time may have: written again, it would not read back.
  UnifiedNode late = vector_node(1);
  late.set_field("t", FieldValue::list_date_time({parse_rfc3339("2024-01-01T00:00:00Z").value(),
                                                 parse_rfc3339("+999999999-12-31T23:59:59-01:00").value()}));
  UnifiedNode dated = vector_node(1);
  dated.set_field("t", FieldValue::date_time(parse_rfc3339("+999999999-12-31T23:59:59+01:00").value()));

  struct Case {
    const char* name;
    WalRecord record;
    const IndexPort* index;
    std::string error;  // a part of the refusal's message; empty: accepted
    // Whether a log can hold the record: the replay's check (check_logged_node_write), which
    // takes the log's own refusal as passed, must then give the same verdict.
    bool loggable = true;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"plain", insert_of(vector_node(1)), cosine.get(), ""},
      {"no vector", insert_of(no_vector), cosine.get(), ""},
      {"65,535 edges", insert_of(with_edges(65'535)), cosine.get(), ""},
      {"65,536 edges", insert_of(with_edges(65'536)), cosine.get(),
       "node 1 has 65536 edges, exceeding the DiskNodeHeader u16 edge_count limit of 65535"},
      {"zero vector, cosine", insert_of(with_vector({0, 0})), cosine.get(),
       "cannot index node 1: zero-norm vector is undefined under cosine similarity"},
      {"zero vector, euclidean", insert_of(with_vector({0, 0})), euclidean.get(), ""},
      {"below the index's norm bound", insert_of(with_vector({1e-9f, 0})), cosine.get(), "zero-norm vector"},
      {"not a number", insert_of(with_vector({1, nan})), euclidean.get(),
       "cannot index node 1: vector has a non-finite component"},
      {"update, under the record's id", WalRecord{WalRecord::Update{77, with_vector({0, 0})}}, cosine.get(),
       "cannot index node 77"},
      {"payload above the log's limit", insert_of(oversized), cosine.get(), "Resource limit exceeded", false},
      {"text that would not read back", insert_of(not_utf8), cosine.get(), "Serialization error", false},
      {"date-time in range", insert_of(dated), cosine.get(), ""},
      {"date-time that would not read back", insert_of(late), cosine.get(), "year is out of range"},
      {"update of a date-time that would not read back", WalRecord{WalRecord::Update{5, late}}, cosine.get(),
       "year is out of range"},
      {"delete", delete_of(1), cosine.get(), ""},
  };
  for (const Case& c : cases) {
    for (const bool logged : {false, true}) {
      if (logged && !c.loggable) continue;
      SCOPED_TRACE(logged ? "logged" : "new");
      const Status s = logged ? check_logged_node_write(*c.index, c.record) : check_node_write(*c.index, c.record);
      if (c.error.empty()) {
        EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
      } else {
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_NE(s.error().message().find(c.error), std::string::npos) << c.name << ": " << s.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace quelm::node_write_check_test
