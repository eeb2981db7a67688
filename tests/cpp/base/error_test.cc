/*
 * Checks the text, numbering and conversions of Error, and how a failure travels through Result.
 * Tables pair error values with the exact message expected, so a changed word in a template fails
 * here. The other tests read an Error through its other views: position and code, the payload from
 * get_if, and the debug text. Two small helpers at the end chain calls that can fail, so that
 * QUELM_TRY can be seen returning early.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace quelm::error_test {
namespace {

TEST(ErrorTest, MessagesFollowTheirTemplates) {
  // The message prints magic bytes as decimal numbers, not letters: Q, W, A, L must come out as
  // [81, 87, 65, 76].
  const std::array<uint8_t, 4> qwal{'Q', 'W', 'A', 'L'};
  const std::array<uint8_t, 4> zero{0, 0, 0, 0};
  // One more than a uint64_t can hold, so the expected 18446744073709551616 appears only while
  // NodeId is wider than 64 bits and is printed without truncation.
  const NodeId big = NodeId{1} << 64;
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {err::NodeNotFound{big}, "Node not found: 18446744073709551616"},
      {err::DuplicateNode{7}, "Duplicate node ID: 7"},
      {err::DimensionMismatch{128, 64}, "Vector dimension mismatch: expected 128, got 64"},
      {Error::wal_error("bad header"), "WAL error: bad header"},
      {err::WALVersionMismatch{3, 2, "upgrade"}, "WAL version mismatch: expected 3, found 2. Hint: upgrade"},
      {Error::io_other("disk gone"), "IO error: disk gone"},
      {err::IncompatibleFormat{qwal, 3, zero, 0, "rebuild"},
       "Incompatible binary format: expected magic [81, 87, 65, 76], version 3, found magic [0, 0, 0, 0], "
       "version 0. Hint: rebuild"},
      {err::NotInitialized{}, "Engine not initialized"},
      {Error::resource_limit("too big"), "Resource limit exceeded: too big"},
      {err::NodeIdCollision{9}, "Node ID collision: 9"},
      {err::CycleDetected{}, "Cycle detected in graph operation"},
      {err::IqlParse{"unexpected token", 2, 5}, "IQL parse error at line 2, col 5: unexpected token"},
      {Error::not_found("Namespace", "agent/main"), "Namespace not found: agent/main"},
      {Error::validation("key", "must not be empty"), "Validation error on key: must not be empty"},
      {Error::timeout("acquire insert_lock in insert", 5000),
       "Operation acquire insert_lock in insert timed out after 5000ms"},
      {Error::unsupported("rocksdb", "not built in"), "Unsupported operation: rocksdb \u2014 not built in"},
      {err::ExecutionConflict{"node 1", "busy"}, "Execution conflict on node 1: busy"},
      {err::Iql{ChainedError::from_message("m")}, "IQL error: m"},
      {err::Cli{ChainedError::from_message("m")}, "CLI error: m"},
      {Error::search("m"), "Search error: m"},
      {Error::runtime("m"), "Runtime error: m"},
      {err::Restore{ChainedError::from_message("m")}, "Restore error: m"},
      {err::Backup{ChainedError::from_message("m")}, "Backup error: m"},
      {Error::generic("m"), "Generic error: m"},
      {Error::backend("m", make_dyn_error("Cause", "hidden")), "Backend error: m"},
      {Error::invalid_input("x"), "Invalid input: x"},
      {err::Schema{"s"}, "Schema error: s"},
      {err::DatabaseBusy{"locked"}, "Database busy: locked"},
      {err::NoVectorForKey{"k"}, "No vector stored for key: k"},
      {err::VectorLenOverflow{5, 5000000000ULL, 4294967295U},
       "node 5 vector_len 5000000000 exceeds u32 limit of 4294967295"},
      {err::EdgeCountOverflow{5, 70000, 65535},
       "node 5 has 70000 edges, exceeding the DiskNodeHeader u16 edge_count limit of 65535"},
  };
  // All rows share this one assertion; the debug text added on a mismatch tells which of them
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();
}

// The expected positions are literals counted from 0, so a change that shifts one of the checked
// kinds fails here even if its ErrorCode moves along with it.
TEST(ErrorTest, PositionsAreFixed) {
  EXPECT_EQ(Error(err::NodeNotFound{1}).position(), 0u);
  EXPECT_EQ(Error(err::Wal{}).position(), 3u);
  EXPECT_EQ(Error(err::Serialization{}).position(), 5u);
  EXPECT_EQ(Error::validation("a", "b").position(), 14u);
  EXPECT_EQ(Error::backend("x").position(), 25u);
  EXPECT_EQ(Error(err::Schema{"x"}).position(), 27u);
  EXPECT_EQ(Error(err::EdgeCountOverflow{1, 2, 3}).position(), 31u);
  EXPECT_EQ(Error(err::EdgeCountOverflow{1, 2, 3}).code(), ErrorCode::EdgeCountOverflow);
}

TEST(ErrorTest, SchemaErrorConvertsWithItsWholeMessage) {
  const struct {
    SchemaError error;
    const char* text;
  } cases[] = {
      {{SchemaError::TooNew{9, 1}}, "Schema error: Storage schema version 9 is too new. Maximum supported: 1"},
      {{SchemaError::TooOld{0, 1}}, "Schema error: Storage schema version 0 is too old. Minimum required: 1"},
      {{SchemaError::InvalidHeader{"bad magic"}}, "Schema error: Invalid storage header: bad magic"},
  };
  for (const auto& c : cases) {
    // Copy-initialization compiles only while SchemaError converts to Error implicitly, which is
    // what lets a function returning Error pass one on without a cast.
    const Error e = c.error;
    EXPECT_EQ(e.code(), ErrorCode::Schema);
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(ErrorTest, IoErrorFromErrno) {
  const Error e = Error::io_errno(ENOENT, "/tmp/x");
  EXPECT_EQ(e.code(), ErrorCode::Io);
  EXPECT_EQ(e.message(), "IO error: /tmp/x: No such file or directory (os error 2)");
  // The kind is a name derived from the errno, here ENOENT, so callers can tell causes apart
  // without parsing the message.
  EXPECT_EQ(e.get_if<err::Io>()->error.kind, "NotFound");
}

TEST(ErrorTest, ChainedCauseIsStructuralOnly) {
  const Error e = Error::backend("outer", make_dyn_error("Inner", "inner text"));
  EXPECT_EQ(e.message(), "Backend error: outer");
  // Code that prints only message() drops the inner text; it has to use debug() or follow source
  // to reach the cause.
  EXPECT_NE(e.debug().find("inner text"), std::string::npos);
  EXPECT_EQ(e.get_if<err::Backend>()->error.source->message(), "inner text");
}

Result<int> half(int v) {
  if (v % 2 != 0) return fail(Error::invalid_input("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // QUELM_TRY is an expression: it yields the value of a success and returns the error from
  // quarter itself on a failure.
  const int h = QUELM_TRY(half(v));
  return QUELM_TRY(half(h));
}

TEST(ResultTest, TryPropagatesTheFirstFailure) {
  // 8 halves to 4 and then to 2. 6 halves to 3, so there the second call is the one that refuses,
  // and its error comes out unchanged.
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "Invalid input: odd");
}

}  // namespace
}  // namespace quelm::error_test
