// Recovery of archived nodes through the handle: which archived entries come back for a
// summary, in what state, and that a second call neither repeats nor overwrites.
#include <gtest/gtest.h>

#include "db/embedded.h"
#include "record_api_test_util.h"

namespace quelm::testing::archive_recovery_test {
namespace {

constexpr u128 kSummary = 0x5000;
constexpr u128 kOtherSummary = 0x6000;

// The entry goes straight to the inner backend's tombstone partition, with no engine call that
// would record the node elsewhere. A failed ASSERT_TRUE leaves this helper and not the test that
// called it, so the test would run on without the entry.
void archive(RecordHandle& h, std::string_view key, const Bytes& value) {
  ASSERT_TRUE(h.backend->inner().put(BackendPartition::TombstoneStorage, key, as_chars(value)).has_value());
}

UnifiedNode archived_node(const Embedded& db, u128 id, std::vector<u128> summaries, uint32_t extra_flags = 0) {
  UnifiedNode n(id);
  n.flags |= extra_flags;
  n.set_field("name", FieldValue::string(fmt::format("node{}", static_cast<uint64_t>(id))));
  const uint32_t belonged_to = engine_of(db)->intern_label("belonged_to").value();
  // An id listed twice gives the node two edges to the same summary, which the recovery test uses
  // as its duplicate case.
  for (u128 s : summaries) n.add_edge(s, belonged_to);
  return n;
}

std::vector<u128> ids_of(const std::vector<NodeRecord>& records) {
  std::vector<u128> ids;
  for (const NodeRecord& r : records) ids.push_back(r.id);
  return ids;
}

TEST(ArchiveRecoveryTest, EmptyArchiveGivesNothing) {
  RecordHandle h = open_record_handle();
  EXPECT_TRUE(h->recover_archived_nodes(kSummary).value().empty());
}

TEST(ArchiveRecoveryTest, RecoversTheSummarysNodesOnce) {
  RecordHandle h = open_record_handle();
  const std::shared_ptr<StorageEngine> engine = engine_of(*h);
  // Two edges lead to the same summary, yet node 1 may come back once: the expected list below is
  // 1, 3 and not 1, 1, 3.
  UnifiedNode twice = archived_node(*h, 1, {kSummary, kSummary});
  UnifiedNode other = archived_node(*h, 2, {kOtherSummary});
  UnifiedNode deleted = archived_node(*h, 3, {kSummary}, UnifiedNode::kFlagDeleted);
  UnifiedNode wrong_label(4);
  wrong_label.add_edge(kSummary, engine->intern_label("related_to").value());
  archive(h, "a", twice.serialize());
  archive(h, "b", other.serialize());
  archive(h, "c", deleted.serialize());
  archive(h, "d", wrong_label.serialize());
  archive(h, "e", Bytes{0xff, 0xff, 0xff});  // does not decode
  const Bytes whole = twice.serialize();
  archive(h, "f", Bytes(whole.begin(), whole.begin() + whole.size() / 2));  // truncated

  const std::vector<NodeRecord> first = h->recover_archived_nodes(kSummary).value();
  // Of the six entries two qualify. Node 2 belongs to another summary, node 4 has an edge with
  // another label, and entries "e" and "f" hold bytes that are not a whole node; these four are
  // passed over without failing the call.
  ASSERT_EQ(ids_of(first), (std::vector<u128>{1, 3}));
  for (const NodeRecord& r : first) {
    EXPECT_TRUE(r.is_alive);
    EXPECT_EQ(r.tier, StorageTier::Hot);
    ASSERT_FALSE(r.edges.empty());
    EXPECT_EQ(r.edges[0].label, "belonged_to");
  }
  // The archived deleted node is readable again, with the restored bit.
  const std::optional<UnifiedNode> revived = engine->get(3).value();
  ASSERT_TRUE(revived.has_value());
  // The mask 0x89 looks at bits 0x80, 0x08 and 0x01. The value 0x81 asks for the outer two to be
  // set and 0x08 to be clear; other flags are ignored.
  EXPECT_EQ(revived->flags & 0x89u, 0x81u);
  EXPECT_FALSE(engine->get(2).value().has_value());
  EXPECT_FALSE(engine->get(4).value().has_value());

  // An edit after recovery survives a second call, which recovers nothing.
  UnifiedNode edited = *engine->get(1).value();
  edited.set_field("name", FieldValue::string("edited"));
  ASSERT_TRUE(engine->insert(edited).has_value());
  // The archive still holds the old bytes of node 1, so an empty result here and the kept name
  // below show that a node already present is left alone.
  EXPECT_TRUE(h->recover_archived_nodes(kSummary).value().empty());
  EXPECT_EQ(*engine->get(1).value()->get_field("name"), FieldValue::string("edited"));
  // The archive is left as it was.
  EXPECT_EQ(h.backend->inner().scan(BackendPartition::TombstoneStorage).value().size(), 6u);
}

TEST(ArchiveRecoveryTest, RefusedOnReadOnlyAndClosedHandles) {
  RecordHandle h = open_record_handle();
  // The archive holds an entry that would qualify, so the refusals below cannot be mistaken for an
  // empty result.
  archive(h, "a", archived_node(*h, 1, {kSummary}).serialize());
  Embedded ro = reopen_read_only(h);
  const auto refused = ro.recover_archived_nodes(kSummary);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("read_only"), std::string::npos);
  ro.close();
  // Closing changes the answer: the same call on the same handle now reports the closed engine and
  // no longer the read-only mode.
  EXPECT_EQ(ro.recover_archived_nodes(kSummary).error().message(), "Engine not initialized");
}

}  // namespace
}  // namespace quelm::testing::archive_recovery_test
