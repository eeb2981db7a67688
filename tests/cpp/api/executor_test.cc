// The statement executor: the text front (refusals, parse positions), the seven statement
// forms against an in-memory engine, and the refusal of every statement while the memory
// guard's counter is above its limit.
#include "api/executor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/memory_guard.h"
#include "api_test_util.h"
#include "base/log.h"
#include "db/graph_record.h"

namespace quelm::api::executor_test {
namespace {

using testing::CounterAt;
using testing::MemoryHandle;
using testing::message_of;
using testing::rows_of;
using testing::write_of;

// Each test gets a fresh fixture, so node ids can be reused between tests without one seeing
// another's data. Statements go in through `run`, and their effect is read back through `stored`,
// which asks the engine directly.
class ExecutorTest : public ::testing::Test {
 protected:
  // Builds a new Executor for each statement; what carries over from one statement to the next
  // within a test is the engine held by `h`.
  Result<QueryResult> run(std::string_view text) { return Executor(h.engine()).execute_hybrid(text); }
  // The streamed message is evaluated only when the assertion fails, so a statement that succeeds
  // runs once. A failed ASSERT here returns from this helper, not from the calling test.
  void run_ok(std::string_view text) { ASSERT_TRUE(run(text).has_value()) << message_of(run(text)); }
  // The outer `value()` unwraps the engine's Result; an id that is not stored comes back as an
  // empty optional, which the tests use to check for absence.
  std::optional<UnifiedNode> stored(NodeId id) { return h.engine()->get(id).value(); }

  MemoryHandle h;
};

TEST_F(ExecutorTest, RefusesTheParenthesisedSyntax) {
  // None of these texts closes its parenthesis, yet the refusal is not a parse error: the leading
  // parenthesis alone decides. The last text shows that the whitespace skipped before it includes
  // the ideographic space U+3000 as well as tab and newline.
  for (std::string_view text : {"(", "   (SELECT * FROM t", "\t\n\u3000(x"}) {
    EXPECT_EQ(
        message_of(run(text)),
        "IQL error: LISP query execution is not supported (archived 2024-06). Use IQL syntax instead - see "
        "docs/api/IQL.md.")
        << text;
  }
}

TEST_F(ExecutorTest, ParseFailuresCarryLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Where text is left over, the expected column equals the number of characters before it on its
  // line, or 1 if there are none. In `DELETE NODE#1 xyz`, 14 characters precede `xyz`, hence col
  // 14; for the repeated AS OF in the SELECT, 36 do. Blank input reports col 1 and an empty
  // remainder, just like the empty text.
  const Case cases[] = {
      {"", "IQL parse error at line 1, col 1: Parsing Error: Error { input: \"\", code: Tag }"},
      {" \t ", "IQL parse error at line 1, col 1: Parsing Error: Error { input: \"\", code: Tag }"},
      // Text after a whole statement is refused where it starts: the second line's first byte.
      {"DELETE NODE#1\nxyz",
       "IQL parse error at line 2, col 1: Parsing Error: Error { input: \"xyz\", code: Eof }"},
      {"DELETE NODE#1 xyz",
       "IQL parse error at line 1, col 14: Parsing Error: Error { input: \"xyz\", code: Eof }"},
      {"FROM t AS OF 5 AS OF 6", "IQL parse error at line 1, col 15: AS OF specified more than once"},
      {"SELECT * FROM t AS OF 5 WHERE a = 1 AS OF 6",
       "IQL parse error at line 1, col 36: AS OF specified more than once"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(run(c.text)), c.message) << c.text;
}

TEST_F(ExecutorTest, InsertNodeStoresTypeFieldsAndVector) {
  // The expected WriteResult holds the node id, the message and the count of affected nodes. The
  // vector components are exactly representable as floats, so the equality check below needs no
  // tolerance.
  EXPECT_EQ(write_of(run("INSERT NODE#7 TYPE doc {type: \"memo\", n: 3} VECTOR [0.5, 1.5]")),
            (WriteResult{7, "Node 7 inserted.", 1}));
  const UnifiedNode n = stored(7).value();
  EXPECT_EQ(*n.get_field("type"), FieldValue::string("memo"));  // the field wins over TYPE
  EXPECT_EQ(*n.get_field("n"), FieldValue::integer(3));
  EXPECT_EQ(n.vector, VectorRepresentations::full({0.5f, 1.5f}));
  EXPECT_NE(n.flags & UnifiedNode::kFlagKeepVector, 0u);

  // Again under the same id: the stored node is replaced whole.
  run_ok("INSERT NODE#7 TYPE doc {m: 1}");
  // The second statement names neither `n` nor a vector, so a merge with the old node would leave
  // both behind. With no `type` field given this time, the TYPE name fills it.
  const UnifiedNode again = stored(7).value();
  EXPECT_EQ(*again.get_field("type"), FieldValue::string("doc"));
  EXPECT_EQ(again.get_field("n"), nullptr);
  EXPECT_EQ(vector_dims(again.vector), 0u);
}

TEST_F(ExecutorTest, InsertNodeWithTextAndNoVectorOnlyWarns) {
  // The capture must exist before the statement runs, as the warning is logged during the insert.
  ScopedLogCapture capture;
  run_ok("INSERT NODE#3 TYPE note {text: \"hello\"}");
  const auto warnings = capture.find("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("message"), "LLM feature disabled: skipping automatic embedding generation");
  EXPECT_EQ(warnings[0].target, "quelmdb::executor");
  const UnifiedNode n = stored(3).value();
  EXPECT_EQ(n.flags & UnifiedNode::kFlagKeepVector, 0u);
  EXPECT_EQ(*n.get_field("text"), FieldValue::string("hello"));

  // Drops the first insert's warning, so the empty result below speaks for the second insert
  // alone. That one has the same text field but brings its own vector.
  capture.clear();
  run_ok("INSERT NODE#4 TYPE note {text: \"hello\"} VECTOR [1.0]");
  EXPECT_TRUE(capture.find("warning").empty());
}

TEST_F(ExecutorTest, UpdateKeepsWhatItDoesNotName) {
  run_ok("INSERT NODE#9 TYPE doc {a: 1, b: \"x\"} VECTOR [1.0, 2.0]");
  // One statement covers three cases: `a` is overwritten, `c` is added, and `b` is left as it was,
  // along with the type and the vector.
  EXPECT_EQ(write_of(run("UPDATE NODE#9 SET a = 2, c = true")), (WriteResult{9, "Node 9 updated.", 1}));
  UnifiedNode n = stored(9).value();
  EXPECT_EQ(*n.get_field("a"), FieldValue::integer(2));
  EXPECT_EQ(*n.get_field("b"), FieldValue::string("x"));
  EXPECT_EQ(*n.get_field("c"), FieldValue::boolean(true));
  EXPECT_EQ(*n.get_field("type"), FieldValue::string("doc"));
  EXPECT_EQ(n.vector, VectorRepresentations::full({1.0f, 2.0f}));

  run_ok("UPDATE NODE#9 SET VECTOR [3.0, 4.0]");
  n = stored(9).value();
  EXPECT_EQ(n.vector, VectorRepresentations::full({3.0f, 4.0f}));
  EXPECT_EQ(*n.get_field("a"), FieldValue::integer(2));

  // Unlike INSERT, UPDATE does not create a node: an unknown id is an error, and nothing is stored
  // under it afterwards.
  EXPECT_EQ(message_of(run("UPDATE NODE#10 SET a = 1")), "node not found: 10");
  EXPECT_FALSE(stored(10).has_value());
}

TEST_F(ExecutorTest, DeleteNeedsNoStoredNode) {
  // Node 77 was never inserted, yet the delete succeeds and still reports one affected node, so
  // the count does not tell whether a node existed.
  EXPECT_EQ(write_of(run("DELETE NODE#77")), (WriteResult{77, "Node 77 deleted.", 1}));
  run_ok("INSERT NODE#78 TYPE doc {}");
  EXPECT_EQ(write_of(run("DELETE NODE#78")), (WriteResult{78, "Node 78 deleted.", 1}));
  EXPECT_FALSE(stored(78).has_value());
}

TEST_F(ExecutorTest, RelateChecksBothEndsAndStoresOneRecord) {
  run_ok("INSERT NODE#1 TYPE doc {}");
  run_ok("INSERT NODE#2 TYPE doc {}");
  // A deleted target is refused as one never stored: a delete leaves no mark of the id.
  run_ok("INSERT NODE#3 TYPE doc {}");
  run_ok("DELETE NODE#3");

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The first case has a valid target and the other two a valid source, so each message can only
  // come from the end under test.
  const Case refused[] = {
      {"RELATE NODE#5 --\"knows\"--> NODE#2", "source_node not found: 5"},
      {"RELATE NODE#1 --\"knows\"--> NODE#3", "target_node not found: 3"},
      {"RELATE NODE#1 --\"knows\"--> NODE#4", "target_node not found: 4"},
  };
  for (const Case& c : refused) EXPECT_EQ(message_of(run(c.text)), c.message) << c.text;
  // Node 1 was the valid source of two refused statements; its empty edge list shows that the
  // target is checked before any edge is stored.
  EXPECT_TRUE(stored(1)->edges.empty());

  EXPECT_EQ(write_of(run("RELATE NODE#1 --\"knows\"--> NODE#2")),
            (WriteResult{1, "Edge related from 1 to 2.", 1}));
  run_ok("RELATE NODE#1 --\"likes\"--> NODE#2 WEIGHT 0.25");
  const UnifiedNode source = stored(1).value();
  ASSERT_EQ(source.edges.size(), 2u);
  // Stored edges carry numeric label ids. Interning a name that RELATE has already used returns
  // the id it was given then, which makes the comparison possible.
  const uint32_t knows = h.engine()->intern_label("knows").value();
  const uint32_t likes = h.engine()->intern_label("likes").value();
  EXPECT_EQ(source.edges[0].target, 2u);
  EXPECT_EQ(source.edges[0].label, knows);
  // The first RELATE had no WEIGHT clause, so this is the default weight.
  EXPECT_EQ(source.edges[0].weight, 1.0f);
  EXPECT_FALSE(source.edges[0].reverse);
  EXPECT_EQ(source.edges[1].label, likes);
  EXPECT_EQ(source.edges[1].weight, 0.25f);
  EXPECT_NE(source.flags & UnifiedNode::kFlagHasEdges, 0u);
  EXPECT_TRUE(stored(2)->edges.empty());  // no mirror on the target
}

TEST_F(ExecutorTest, InsertMessageLinksANewNodeToItsThread) {
  const auto micros = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // The new node's id is taken from the wall clock in microseconds. Reading the same clock before
  // and after the statement gives bounds for an id that cannot be known in advance.
  const uint64_t before = micros();
  const WriteResult w = write_of(run("INSERT MESSAGE USER \"hi there\" TO THREAD#42"));
  const uint64_t after = micros();
  ASSERT_TRUE(w.node_id.has_value());
  const NodeId id = *w.node_id;
  EXPECT_GE(id, before);
  EXPECT_LE(id, after);
  // The count covers the message node and the thread it is linked to, although the thread itself
  // is not stored.
  EXPECT_EQ(w.affected_nodes, 2u);
  EXPECT_EQ(w.message, fmt::format("Message {} inserted and linked to Thread 42.", u128_to_string(id)));

  const UnifiedNode n = stored(id).value();
  EXPECT_EQ(*n.get_field("type"), FieldValue::string("Message"));
  // The statement's USER keyword is stored in lower case.
  EXPECT_EQ(*n.get_field("role"), FieldValue::string("user"));
  EXPECT_EQ(*n.get_field("content"), FieldValue::string("hi there"));
  ASSERT_EQ(n.edges.size(), 1u);
  EXPECT_EQ(n.edges[0].target, 42u);
  EXPECT_EQ(n.edges[0].label, h.engine()->intern_label("belongs_to_thread").value());
  EXPECT_FALSE(stored(42).has_value());  // the thread is not read or made
}

TEST_F(ExecutorTest, CounterAboveTheLimitRefusesEveryStatement) {
  const std::string oom = "Resource limit exceeded: OOM Guard triggered: query exceeds soft memory limit.";
  {
    // One above the limit is the smallest value that refuses everything. The block's scope
    // matters: the destructor puts the old counter back before the next case sets its own.
    const CounterAt at(kSoftMemoryLimit + 1);
    for (std::string_view text :
         {"INSERT NODE#1 TYPE doc {}", "DELETE NODE#1", "SELECT * FROM doc", "FROM doc"}) {
      EXPECT_EQ(message_of(run(text)), oom) << text;
    }
    // Reads through the engine, which the guard does not block here, to show that the refused
    // INSERT had no effect.
    EXPECT_FALSE(stored(1).has_value());
  }
  {
    const CounterAt at(kSoftMemoryLimit);  // exactly at the limit: writes run, plans need room
    EXPECT_EQ(write_of(run("INSERT NODE#1 TYPE doc {}")).message, "Node 1 inserted.");
    // The same message as above, but here it comes from the room the read asks for on top of a
    // counter already at its limit.
    EXPECT_EQ(message_of(run("SELECT * FROM doc")), oom);
    // The refused read must leave nothing added to the counter, or later statements would be
    // refused as well.
    EXPECT_EQ(allocated_bytes().load(), kSoftMemoryLimit);
  }
  // With the counter restored the same SELECT runs. Its single row is the node inserted at the
  // limit, as the INSERT above the limit stored nothing.
  EXPECT_EQ(rows_of(run("SELECT * FROM doc")).size(), 1u);
}

}  // namespace
}  // namespace quelm::api::executor_test
