// The entity scan and the vector-search source over a fake node source: which nodes an entity
// names, deleted nodes, the memory records that reads hide, chunked fetching under the query's
// memory budget, and errors of the source passed on unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/record_mapping.h"
#include "operator_test_util.h"
#include "query/scan_operator.h"
#include "query/vector_operator.h"

namespace quelm::query::scan_operator_test {
namespace {

using namespace testing;
using Call = FakeNodeSource::Call;

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() : source_(std::make_shared<FakeNodeSource>()) {}

  Ids scan(const std::string& entity, ClockMs now = now_ms) {
    ExecContext ctx = context_over(source_);
    ctx.now = now;
    PhysicalScan op(entity, ctx);
    return run_ids(op);
  }

  std::shared_ptr<FakeNodeSource> source_;
};

TEST_F(ScanTest, EntitiesNameTypesNamespacesAndSingleIds) {
  source_->put(node(1, {{"type", s("Person")}}));
  source_->put(node(2, {{"__quelm_namespace", s("agent/main")}}));
  source_->put(node(3, {{"__quelm_namespace", s("1abc")}}));
  source_->put(node(4, {{"__quelm_namespace", s("")}}));
  source_->put(node(5, {{"type", i(7)}, {"__quelm_namespace", s("Person")}}));
  source_->put(node(6, {{"type", s("person")}, {"__quelm_namespace", s("a-b")}}));
  source_->put(node(7, {{"type", s("Person")}}));
  source_->put(node(42, {{"type", s("Other")}}));
  source_->remove(7);

  const struct {
    std::string entity;
    Ids want;
  } cases[] = {
      {"*", {1, 2, 3, 4, 5, 6, 42}},  // partition order, the deleted node gone
      {"Person", {1, 5}},             // by type, and by namespace when the type is no string
      {"person", {6}},                // case-sensitive
      {"agent_main", {2}},
      {"_1abc", {3}},
      {"1abc", {}},
      {"_", {4}},
      {"a_b", {6}},
      {"Node#42", {42}},
      {"Node#+42", {42}},
      {"a.b_c#42", {42}},
      {"Node#7", {}},  // deleted
      {"Node#8", {}},  // never stored
      {"Node#340282366920938463463374607431768211455", {}},
      // Not an id lookup: nothing, rather than every node.
      {"Node#abc", {}},
      {"Node#", {}},
      {"Node#+", {}},
      {"a#1#2", {}},
      {"#42", {}},
      {"1x#42", {}},
      {"Node#-42", {}},
      {"Node# 42", {}},
      {"Node#340282366920938463463374607431768211456", {}},  // 2^128
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.entity), c.want) << c.entity;
}

TEST(NamespaceIdentifier, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent/main", "agent_main"}, {"1abc", "_1abc"}, {"", "_"},       {"_x", "_x"},
      {"/x", "_x"},                 {"-", "_"},         {".a", "_.a"},   {"Ab.c-d", "Ab.c_d"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(namespace_identifier(ns), want) << ns;
}

TEST(EntityTarget, ParsesIdLookups) {
  EXPECT_EQ(parse_entity_target("*").kind, EntityTarget::Kind::All);
  EXPECT_EQ(parse_entity_target("docs").kind, EntityTarget::Kind::Named);
  const EntityTarget t = parse_entity_target("Node#18446744073709551616");
  EXPECT_EQ(t.kind, EntityTarget::Kind::Id);
  EXPECT_TRUE(t.id == make_u128(1, 0));
  EXPECT_EQ(parse_entity_target("Node#1#").kind, EntityTarget::Kind::Nothing);
}

// Memory records as the record reads show them; plain graph nodes are never hidden.
TEST_F(ScanTest, HidesRecordsAsListingsAndLookupsDo) {
  auto record = [](NodeId id, std::optional<uint64_t> expires, std::optional<uint64_t> quarantined) {
    MemoryRecord r;
    r.node_id = id;
    r.namespace_ = "ns";
    r.key = "k" + std::to_string(static_cast<uint64_t>(id));
    r.expires_at_ms = expires;
    r.quarantined_at_ms = quarantined;
    return memory_record_to_node_owned(r);
  };
  source_->put(record(1, std::nullopt, std::nullopt));
  source_->put(record(2, 1000, std::nullopt));  // expired at 2000
  source_->put(record(3, 2000, std::nullopt));  // expires this very millisecond: still shown
  source_->put(record(4, std::nullopt, 5));     // quarantined
  source_->put(record(5, std::nullopt, 0));     // 0 is not a quarantine time
  source_->put(record(6, 0, std::nullopt));     // 0 is no expiry
  UnifiedNode dead = record(7, std::nullopt, std::nullopt);
  dead.flags |= UnifiedNode::kFlagDeleted;
  source_->put(dead);
  // A plain node with record-like fields of the wrong kinds, expired-looking and quarantined.
  source_->put(node(8, {{"__quelm_namespace", s("ns")},
                        {"__quelm_expires_at_ms", i(1)},
                        {"__quelm_quarantined_at_ms", i(9)}}));

  auto at_2000 = [] { return uint64_t{2000}; };
  EXPECT_EQ(scan("*", at_2000), (Ids{1, 3, 5, 6, 8}));
  EXPECT_EQ(scan("ns", at_2000), (Ids{1, 3, 5, 6, 8}));
  EXPECT_EQ(scan("Node#2", at_2000), Ids{});   // expired: hidden from a lookup too
  EXPECT_EQ(scan("Node#4", at_2000), Ids{4});  // quarantined: a lookup shows it, as get does
  EXPECT_EQ(scan("Node#7", at_2000), Ids{});
  EXPECT_EQ(scan("Node#2", [] { return uint64_t{1000}; }), Ids{2});

  ExecContext ctx = context_over(source_);
  ctx.now = at_2000;
  PhysicalVectorSearch search("q", 0.0f, {8, 7, 4, 3, 2, 1, 99}, ctx);
  EXPECT_EQ(run_ids(search), (Ids{8, 3, 1}));
}

TEST_F(ScanTest, VectorSearchServesCandidatesSkippingDeletedNodes) {
  for (NodeId id = 1; id <= 4; ++id) source_->put(node(id));
  source_->remove(2);
  PhysicalVectorSearch search("text", 0.5f, {4, 2, 1, 4}, context_over(source_));
  EXPECT_EQ(run_ids(search), (Ids{4, 1, 4}));
  EXPECT_EQ(run_ids(search), (Ids{4, 1, 4}));  // opened again after close
}

TEST_F(ScanTest, FetchesInChunksWithinTheBudget) {
  const size_t n = 2 * kScanChunk + 10;
  for (NodeId id = 0; id < n; ++id) source_->put(node(id, {{"type", s("T")}, {"text", s(std::string(100, 'x'))}}));
  ExecContext ctx = context_over(source_);
  {
    PhysicalScan op("T", ctx);
    ASSERT_TRUE(op.open());
    size_t seen = 0;
    for (;; ++seen) {
      auto row = op.next();
      ASSERT_TRUE(row);
      if (!*row) break;
      // Never more than a chunk of ids and rows held, however many nodes the partition has.
      EXPECT_LE(ctx.budget->used(), kScanChunk * (sizeof(NodeId) + sizeof(UnifiedNode) + 1024));
    }
    EXPECT_EQ(seen, n);
    EXPECT_EQ(source_->calls(Call::GetMany), 3u);
    EXPECT_EQ(source_->largest_get_many(), kScanChunk);
    ASSERT_TRUE(op.close());
    EXPECT_EQ(ctx.budget->used(), 0u);
    // Abandoned mid-stream, without close: the budget is whole again once the tree is gone.
    ASSERT_TRUE(op.open());
    ASSERT_TRUE(op.next());
    EXPECT_GT(ctx.budget->used(), 0u);
  }
  EXPECT_EQ(ctx.budget->used(), 0u);
}

TEST_F(ScanTest, ReadsEachKeyOnceAsThePagesReachIt) {
  // The partition's order is the keys' (little-endian ids), which the pages follow.
  Ids order;
  for (NodeId id = 0; id < kScanChunk + 5; ++id) {
    source_->put(node(id));
    order.push_back(uint64_t(id));
  }
  std::sort(order.begin(), order.end(), [](uint64_t a, uint64_t b) { return node_key(a) < node_key(b); });
  PhysicalScan op("*", context_over(source_));
  ASSERT_TRUE(op.open());
  Ids seen;
  auto row = op.next();  // the first page is fetched
  ASSERT_TRUE(row && *row);
  seen.push_back(uint64_t((*row)->id));
  // Written after the first page: a node of that page is served as it was fetched, one of the
  // next page as the store has it when that page is read, and a node whose key sorts past
  // every other shows once, at the end.
  const NodeId last = 0xffff;
  source_->remove(order[3]);
  source_->remove(order[kScanChunk + 2]);
  source_->put(node(last));
  for (;;) {
    row = op.next();
    ASSERT_TRUE(row);
    if (!*row) break;
    seen.push_back(uint64_t((*row)->id));
  }
  Ids want = order;
  want.erase(want.begin() + kScanChunk + 2);
  want.push_back(uint64_t(last));
  EXPECT_EQ(seen, want);
}

TEST(ScanBudget, RefusesPastTheBudgetBeforeFetching) {
  const struct {
    uint64_t limit;
    uint64_t get_many_calls;  // made before the refusal
  } cases[] = {
      {100 * sizeof(NodeId) - 1, 0},                      // the id list alone does not fit
      {100 * sizeof(NodeId) + 99 * sizeof(UnifiedNode), 0},  // nor a chunk's smallest rows
      {100 * sizeof(NodeId) + 100 * sizeof(UnifiedNode), 1},  // the rows' real size does not
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<FakeNodeSource>();
    for (NodeId id = 0; id < 100; ++id) source->put(node(id, {{"a", s("x")}}));
    ExecContext ctx = context_over(source);
    ctx.budget = std::make_shared<MemoryBudget>(c.limit);
    PhysicalScan op("*", ctx);
    auto result = run(op);
    ASSERT_FALSE(result) << c.limit;
    EXPECT_EQ(result.error().code(), ErrorCode::ResourceLimit);
    EXPECT_EQ(result.error().message(),
              "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit.");
    EXPECT_EQ(source->calls(Call::GetMany), c.get_many_calls) << c.limit;
  }
}

TEST_F(ScanTest, SourceErrorsSurfaceUnchanged) {
  for (NodeId id = 1; id <= 3; ++id) source_->put(node(id));
  const Error planned = Error::io_errno(EIO, "disk");
  for (Call call : {Call::Scan, Call::GetMany}) {
    source_->fail_call(call, 1, planned);
    PhysicalScan op("*", context_over(source_));
    auto result = run(op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Io);
    EXPECT_EQ(result.error().message(), planned.message());
  }
  // A chunk fetch that fails mid-stream ends the stream with that error, after the rows of
  // the chunks before it.
  for (NodeId id = 4; id <= kScanChunk + 1; ++id) source_->put(node(id));
  source_->fail_call(Call::GetMany, 2, Error::backend("records unreadable"));
  PhysicalScan op("*", context_over(source_));
  ASSERT_TRUE(op.open());
  for (size_t row = 0; row < kScanChunk; ++row) ASSERT_TRUE(op.next()) << row;
  auto next = op.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), Error::backend("records unreadable").message());
}

}  // namespace
}  // namespace quelm::query::scan_operator_test
