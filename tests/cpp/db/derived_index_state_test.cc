/*
 * Checks the small state records kept beside the derived indexes and the sparse index, first as
 * bytes and then as stored values. Golden cases pin the encoding, a table runs both decoders over
 * the same inputs, and the last test carries states through a backend that can be told to fail.
 * The two formats share version, build time and record count, and differ in what follows: two more
 * counts in the derived state, one in the sparse state.
 */
#include "db/derived_index_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/sparse_index.h"
#include "testing/failing_backend.h"
#include "testing/hex.h"

namespace quelm::derived_index_state_test {
namespace {

using testing::bytes_of_hex;
using testing::FailingBackend;
using testing::hex;

TEST(DerivedIndexStateTest, GoldenFreshStatesOfBothFamilies) {
  // Fields are varints of seven bits per byte, lowest bits first: 1000 is 7 * 128 + 104, so it
  // becomes 104 with the continuation bit set, E8, and then 07. A zero count still takes one byte.
  EXPECT_EQ(hex(encode_derived_index_state(DerivedIndexState::fresh(1000))), "01 E8 07 00 00 00");
  EXPECT_EQ(hex(encode_sparse_index_state(SparseIndexState::fresh(1000))), "01 E8 07 00 00");
  // Values at the edges of the encoding: UINT64_MAX needs ten bytes, the last holding its one
  // remaining bit, and 128 is the smallest value that needs two bytes, 80 01.
  const DerivedIndexState full{1, UINT64_MAX, 300, 1, 128};
  EXPECT_EQ(hex(encode_derived_index_state(full)), "01 FF FF FF FF FF FF FF FF FF 01 AC 02 01 80 01");
  EXPECT_EQ(decode_derived_index_state(encode_derived_index_state(full)).value(), full);
  const SparseIndexState sparse{7, 0, UINT64_MAX, 2};
  EXPECT_EQ(decode_sparse_index_state(encode_sparse_index_state(sparse)).value(), sparse);
}

// Both state decoders over one input: "ok" with the fields, or the error's text.
TEST(DerivedIndexStateTest, DecoderTable) {
  const std::string end = "Serialization error: unexpected end of input";
  const std::string overflow = "Serialization error: varint overflows its width";
  const std::string too_long = "Serialization error: varint is longer than its width allows";
  // The version is 32 bits wide, so its fifth byte has room for four bits: 0F passes, 10
  // overflows, and 80 asks for a sixth byte, which is too long. The tenth byte of a 64-bit field
  // has room for one bit, so 02 overflows there. The input cut after four fields is complete for
  // the sparse decoder and one field short for the derived one.
  const struct {
    const char* name;
    std::string input;
    std::string derived, sparse;
  } cases[] = {
      {"empty", "", end, end},
      {"80 alone", bytes_of_hex("80"), end, end},
      {"cut after four fields", bytes_of_hex("01 E8 07 00 00"), end, "1 1000 0 0"},
      {"trailing bytes ignored", bytes_of_hex("01 E8 07 00 00 00 05 06"), "1 1000 0 0 0", "1 1000 0 0"},
      {"version fifth byte 15", bytes_of_hex("FF FF FF FF 0F 00 00 00 00"), "4294967295 0 0 0 0", "4294967295 0 0 0"},
      {"version fifth byte 16", bytes_of_hex("80 80 80 80 10 00 00 00 00"), overflow, overflow},
      {"six-byte version", bytes_of_hex("80 80 80 80 80 00 00 00 00 00"), too_long, too_long},
      {"tenth byte 2", bytes_of_hex("01 FF FF FF FF FF FF FF FF FF 02 00 00 00"), overflow, overflow},
  };
  auto derived = [](const Result<DerivedIndexState>& r) {
    return r ? fmt::format("{} {} {} {} {}", r->version, r->built_at_ms, r->record_count, r->namespace_entries,
                           r->payload_entries)
             : r.error().message();
  };
  auto sparse = [](const Result<SparseIndexState>& r) {
    return r ? fmt::format("{} {} {} {}", r->version, r->built_at_ms, r->record_count, r->posting_count)
             : r.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derived(decode_derived_index_state(c.input)), c.derived);
    EXPECT_EQ(sparse(decode_sparse_index_state(c.input)), c.sparse);
  }
}

TEST(DerivedIndexStateTest, LoadAndWriteThroughTheBackend) {
  FailingBackend backend;
  EXPECT_EQ(load_derived_index_state(backend).value(), std::nullopt);
  EXPECT_EQ(load_sparse_index_state(backend).value(), std::nullopt);

  const DerivedIndexState derived{1, 5, 2, 2, 9};
  const SparseIndexState sparse{1, 5, 2, 4};
  ASSERT_TRUE(write_derived_index_state(backend, false, derived));
  ASSERT_TRUE(write_sparse_index_state(backend, false, sparse));
  // Reads the inner backend under literal keys, so a renamed key or a changed encoding shows up
  // here even if writer and loader still agree with each other.
  EXPECT_EQ(hex(backend.inner().get(BackendPartition::InternalMetadata, "derived_index_state").value().value()),
            "01 05 02 02 09");
  EXPECT_EQ(hex(backend.inner().get(BackendPartition::InternalMetadata, "sparse_index_state").value().value()),
            "01 05 02 04");
  EXPECT_EQ(load_derived_index_state(backend).value(), derived);
  EXPECT_EQ(load_sparse_index_state(backend).value(), sparse);

  // A read-only engine refuses the write before the backend sees it.
  const std::string refused = "Validation error on read_only: StorageEngine is read-only; write operation rejected";
  EXPECT_EQ(write_derived_index_state(backend, true, DerivedIndexState::fresh(9)).error().message(), refused);
  EXPECT_EQ(write_sparse_index_state(backend, true, SparseIndexState::fresh(9)).error().message(), refused);
  EXPECT_EQ(load_derived_index_state(backend).value(), derived);

  // A cut-short record is a decoding error, which its readers treat as a missing state.
  ASSERT_TRUE(backend.inner().put(BackendPartition::InternalMetadata, "derived_index_state", "\x80"));
  EXPECT_EQ(load_derived_index_state(backend).error().code(), ErrorCode::Serialization);

  // Backend errors come back unchanged.
  backend.fail(FailingBackend::Call::Get, Error::io_other("disk gone"));
  // One armed Get failure has to serve both loads; it stays in force until it is cleared or
  // replaced.
  EXPECT_EQ(load_derived_index_state(backend).error().message(), Error::io_other("disk gone").message());
  EXPECT_EQ(load_sparse_index_state(backend).error().message(), Error::io_other("disk gone").message());
  backend.fail(FailingBackend::Call::Put, Error::io_other("full"));
  EXPECT_EQ(write_derived_index_state(backend, false, derived).error().message(), Error::io_other("full").message());
}

}  // namespace
}  // namespace quelm::derived_index_state_test
