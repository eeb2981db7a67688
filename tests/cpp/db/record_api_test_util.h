// Fixtures of the record-operation tests: a handle over a FailingBackend the test keeps (to
// read what reached the backend and fail chosen calls), with a clock the test sets and an
// audit log whose lines it reads back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/version_history.h"
#include "embedded_test_util.h"
#include "testing/memory_engine.h"
#include "testing/temp_dir.h"

namespace quelm::testing {

inline constexpr uint64_t kRecordClockStart = 1'700'000'000'000;
inline std::atomic<uint64_t> g_record_clock_ms{kRecordClockStart};
inline uint64_t record_test_clock() { return g_record_clock_ms.load(); }

struct RecordHandle {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::shared_ptr<FailingBackend> backend = std::make_shared<FailingBackend>();
  std::optional<Embedded> db;

  const Embedded* operator->() const { return &*db; }
  const Embedded& operator*() const { return *db; }
  std::filesystem::path audit_path() const { return dir->path() / "audit.log"; }
  std::filesystem::path db_path() const { return dir->path() / "db"; }
};

inline Result<Embedded> open_over(const std::filesystem::path& db_path, const std::filesystem::path& audit_path,
                                  std::shared_ptr<FailingBackend> backend, Config config,
                                  std::shared_ptr<FileOps> file_ops = FileOps::system()) {
  config.storage_path = db_path.string();
  config.file_lock_timeout_ms = 0;
  config.audit_log_path = audit_path;
  EmbeddedOpenOptions options;
  options.engine.file_ops = std::move(file_ops);
  options.engine.registry.register_factory(BackendKind::Ostrel, &detail::next_backend_factory);
  detail::next_backend() = std::move(backend);
  Result<Embedded> opened = Embedded::open_with_config(config, std::move(options));
  if (opened) opened->set_clock(record_test_clock);
  return opened;
}

// A writable handle; the clock starts at kRecordClockStart. The engine's files go through
// `file_ops` when given.
inline RecordHandle open_record_handle(Config config = {}, std::shared_ptr<FileOps> file_ops = FileOps::system()) {
  g_record_clock_ms = kRecordClockStart;
  RecordHandle h;
  Result<Embedded> opened = open_over(h.db_path(), h.audit_path(), h.backend, std::move(config), std::move(file_ops));
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  if (opened) h.db = std::move(*opened);
  return h;
}

// Closes the handle and opens its folder read-only over a fresh backend, auditing to the same log.
inline Embedded reopen_read_only(RecordHandle& h) {
  h.db->close();
  Config config;
  config.read_only = true;
  Result<Embedded> opened = open_over(h.db_path(), h.audit_path(), std::make_shared<FailingBackend>(), config);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return std::move(opened).value();
}

// One audit line as "op outcome namespace/key reason" (reason "-" when null).
inline std::vector<std::string> audit_lines(const RecordHandle& h) {
  auto member = [](const std::string& line, std::string_view name) -> std::string {
    const std::string quoted = fmt::format("\"{}\":", name);
    size_t at = line.find(quoted);
    if (at == std::string::npos) return "?";
    at += quoted.size();
    if (line.compare(at, 4, "null") == 0) return "-";
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  };
  std::vector<std::string> out;
  const std::string text = read_text(h.audit_path());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    out.push_back(fmt::format("{} {} {}/{} {}", member(line, "op"), member(line, "outcome"),
                              member(line, "namespace"), member(line, "key"), member(line, "reason")));
    start = end + 1;
  }
  return out;
}

// Everything the backend holds, partition by partition.
inline std::map<int, std::vector<KeyValue>> backend_contents(FailingBackend& backend) {
  std::map<int, std::vector<KeyValue>> all;
  for (int p = 0; p < int(kBackendPartitionCount); ++p) all[p] = backend.inner().scan(BackendPartition(p)).value();
  return all;
}

// The versions a record's history holds, ascending.
inline std::vector<uint64_t> history_versions(const StorageBackend& backend, std::string_view ns,
                                              std::string_view key) {
  std::vector<uint64_t> out;
  const std::vector<KeyValue> history =
      backend.scan_prefix(BackendPartition::Versions, version_prefix(ns, key)).value();
  for (const KeyValue& kv : history) {
    uint64_t v = 0;
    for (size_t i = kv.first.size() - 8; i < kv.first.size(); ++i) v = (v << 8) | uint8_t(kv.first[i]);
    out.push_back(v);
  }
  return out;
}

inline MemoryInput input_of(std::string ns, std::string key, std::string payload = "some text") {
  MemoryInput in;
  in.namespace_ = std::move(ns);
  in.key = std::move(key);
  in.payload = std::move(payload);
  return in;
}

}  // namespace quelm::testing
