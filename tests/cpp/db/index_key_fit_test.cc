#include "db/index_key_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/derived_keys.h"
#include "db/node_id.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/tokenizer.h"
#include "db/validation.h"
#include "storage/backend/storage_backend.h"

namespace quelm::index_key_fit_test {
namespace {

MemoryRecord record(std::string key, std::string payload, Metadata metadata = {}) {
  MemoryRecord r;
  r.namespace_ = "ns";
  r.key = std::move(key);
  r.node_id = memory_node_id(r.namespace_, r.key);
  r.payload = std::move(payload);
  r.metadata = std::move(metadata);
  r.sparse_vector = std::map<uint32_t, float>{{1, 1.0f}};
  return r;
}

// The longest key the record's entries really take, built by the key builders themselves.
size_t longest_built_key(const MemoryRecord& r) {
  std::vector<BackendWriteOp> ops = derived_put_ops(r).value();
  for (BackendWriteOp& op : posting_ops_from_terms(r.namespace_, r.key, r.node_id, record_terms(r.payload))) {
    ops.push_back(std::move(op));
  }
  for (BackendWriteOp& op : sparse_put_ops(r)) ops.push_back(std::move(op));
  size_t longest = std::max({doc_stats_key(r.namespace_, r.key).size(), namespace_stats_key(r.namespace_).size()});
  for (const BackendWriteOp& op : ops) longest = std::max(longest, std::get<BackendWriteOp::Put>(op.op).key.size());
  for (const std::string& token : unique_tokens(r.payload)) {
    longest = std::max(longest, term_stats_key(r.namespace_, token).size());
  }
  return longest;
}

std::string fill(size_t n) { return std::string(n, 'a'); }

// Each case sits one byte on either side of the limit, by what makes its longest key long:
// the check must agree with the keys the builders make, byte for byte.
TEST(IndexKeyFitTest, AgreesWithTheBuiltKeysAtTheLimit) {
  // ns 00 field 00 scalar 00 key, with ns "ns" and key "k": 6 bytes around field and scalar.
  const size_t around = 6;
  struct Case {
    const char* name;
    std::function<MemoryRecord(size_t)> make;  // grows with its argument, one byte a step
    size_t fits;                               // the largest argument that fits
    const char* field;                         // of the refusal
  };
  const Case cases[] = {
      {"string value", [&](size_t n) { return record("k", "", {{"f", Value::string(fill(n))}}); },
       kMaxBackendKeyBytes - around - 1 - 2, "metadata"},
      {"list element", [&](size_t n) { return record("k", "", {{"f", Value::list_string({"x", fill(n)})}}); },
       kMaxBackendKeyBytes - around - 1 - 2, "metadata"},
      {"field name, Int", [&](size_t n) { return record("k", "", {{fill(n), Value::integer(-12)}}); },
       kMaxBackendKeyBytes - around - 5, "metadata"},
      {"field name, Float", [&](size_t n) { return record("k", "", {{fill(n), Value::float64(1.5)}}); },
       kMaxBackendKeyBytes - around - 18, "metadata"},
      {"field name, ListInt", [&](size_t n) { return record("k", "", {{fill(n), Value::list_int({1, -100})}}); },
       kMaxBackendKeyBytes - around - 6, "metadata"},
      // The term statistics key (21 bytes, the namespace, the word) is the longest.
      {"payload word", [&](size_t n) { return record("k", "x " + fill(n) + " y"); }, kMaxBackendKeyBytes - 23,
       "payload"},
      // With a long record key the posting (namespace 00 word 00 key) is.
      {"payload word, long key", [&](size_t n) { return record(std::string(512, 'k'), fill(n)); },
       kMaxBackendKeyBytes - 516, "payload"},
      {"record key", [&](size_t n) { return record(fill(n), ""); }, kMaxBackendKeyBytes - 20 - 2, "key"},
  };
  for (const Case& c : cases) {
    const MemoryRecord fits = c.make(c.fits);
    EXPECT_EQ(longest_built_key(fits), kMaxBackendKeyBytes) << c.name;
    EXPECT_TRUE(check_index_keys_fit(fits).has_value()) << c.name << ": " << check_index_keys_fit(fits).error().message();
    const Status over = check_index_keys_fit(c.make(c.fits + 1));
    ASSERT_FALSE(over.has_value()) << c.name;
    EXPECT_EQ(over.error().get_if<err::Validation>()->field, c.field) << c.name;
    EXPECT_NE(over.error().message().find("would be 65536 bytes, over the limit of 65535"), std::string::npos)
        << c.name << ": " << over.error().message();
  }
}

TEST(IndexKeyFitTest, MessagesNameTheFieldAndTheLimit) {
  // A long name is shown by its first 64 bytes, cut before a character it would split.
  const std::string name = std::string(63, 'n') + "\xc3\xa9" + std::string(70000, 'n');
  EXPECT_EQ(check_index_keys_fit(record("k", "", {{name, Value::boolean(true)}})).error().message(),
            "Validation error on metadata: metadata field '" + std::string(63, 'n') +
                "... (70065 bytes)' cannot be indexed: its index key would be 70074 bytes, over the limit of 65535 "
                "(namespace, field name, value and record key together)");
  // Fields in name order, the first too long reported; metadata before the payload.
  EXPECT_EQ(
      check_index_keys_fit(record("k", fill(70000), {{"b", Value::string(fill(70000))}, {"a", Value::string("x")},
                                                     {"c", Value::string(fill(80000))}}))
          .error()
          .message(),
      "Validation error on metadata: metadata field 'b' cannot be indexed: its index key would be 70009 bytes, over "
      "the limit of 65535 (namespace, field name, value and record key together)");
  EXPECT_EQ(check_index_keys_fit(record("k", "short words " + fill(70000) + " more")).error().message(),
            "Validation error on payload: payload word of 70000 bytes cannot be indexed: its index key would be "
            "70023 bytes, over the limit of 65535");
  // A long payload of short words takes only short keys.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "word ";
  EXPECT_TRUE(check_index_keys_fit(record("k", many)).has_value());
  // Every record writer's check carries it.
  EXPECT_EQ(validate_record_storable(record("k", fill(70000))).error().message(),
            check_index_keys_fit(record("k", fill(70000))).error().message());
}

}  // namespace
}  // namespace quelm::index_key_fit_test
