// Fixtures of the tests of the handle's query-language and graph members: a handle over the
// in-memory backend, the allocated-bytes counter set for one test and put back after it, and
// short forms of results.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/executor.h"
#include "api/graph_api.h"
#include "api/memory_guard.h"
#include "db/embedded.h"
#include "query/engine_node_source.h"
#include "testing/temp_dir.h"

namespace quelm::api::testing {

// A handle whose engine keeps everything in memory.
struct MemoryHandle {
  std::unique_ptr<quelm::testing::TempDir> dir = std::make_unique<quelm::testing::TempDir>();
  Embedded db = open();

  std::shared_ptr<StorageEngine> engine() const { return db.engine_handle().value(); }

 private:
  Embedded open() const {
    Config config;
    config.storage_path = (*dir / "db").string();
    config.backend = BackendKind::InMemory;
    auto h = Embedded::open_with_config(config);
    if (!h) ADD_FAILURE() << h.error().message();
    return std::move(h).value();
  }
};

// The engine's node reads as the graph calls make them, without its graph view: a walk over
// this source reads the nodes level by level with get_many.
class NodeReadsAlone final : public query::NodeSource {
 public:
  explicit NodeReadsAlone(std::shared_ptr<const StorageEngine> engine)
      : reads_(std::move(engine), query::EngineNodeSource::graph_reads()) {}
  Result<std::optional<UnifiedNode>> get(NodeId id) const override { return reads_.get(id); }
  Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const override {
    return reads_.get_many(ids);
  }
  Result<std::vector<KeyValue>> scan(BackendPartition partition) const override { return reads_.scan(partition); }
  Result<std::vector<std::string>> scan_keys_after(BackendPartition partition, std::string_view after,
                                                   size_t limit) const override {
    return reads_.scan_keys_after(partition, after, limit);
  }

 private:
  query::EngineNodeSource reads_;
};

// Sets allocated_bytes for one scope and restores what it held.
class CounterAt {
 public:
  explicit CounterAt(uint64_t value) : saved_(allocated_bytes().exchange(value)) {}
  ~CounterAt() { allocated_bytes().store(saved_); }
  CounterAt(const CounterAt&) = delete;
  CounterAt& operator=(const CounterAt&) = delete;

 private:
  uint64_t saved_;
};

template <class Row>
std::string message_of(const Result<BasicQueryResult<Row>>& r) {
  return r ? std::string("<success>") : r.error().message();
}

// The write outcome of a result that must be one.
template <class Row>
WriteResult write_of(const Result<BasicQueryResult<Row>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  const auto* w = std::get_if<WriteResult>(&r->kind);
  EXPECT_NE(w, nullptr) << "not a write";
  return w ? *w : WriteResult{};
}

// The rows of a result that must be a read.
template <class Row>
std::vector<Row> rows_of(Result<BasicQueryResult<Row>> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  auto* read = std::get_if<ReadResult<Row>>(&r->kind);
  EXPECT_NE(read, nullptr) << "not a read";
  return read ? std::move(read->nodes) : std::vector<Row>{};
}

}  // namespace quelm::api::testing
