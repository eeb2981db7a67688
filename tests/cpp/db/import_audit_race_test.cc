// Imports and audits beside the record writers, on one handle over the file-log backend (every
// write logged and synced, as a persistent store would take it): four threads put and delete a
// few shared keys, one bulk-imports streams of the same keys, one imports export records of
// them (whose rebuilds run between the writers), and one audits all the while. Every audit must
// pass: the database is consistent at every moment a writer lets go of the derived-index lock,
// so a difference would be one the audit made up by reading the records and the partition at
// two moments. Afterwards every derived family must equal a rebuild.
//
// A longer run: QUELM_IMPORT_RACE_ROUNDS=2000 build/asan/tests/cpp/db/db_tests
// --gtest_filter='ImportAuditRace*'
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/bulk_import.h"
#include "db/bulk_import_stream.h"
#include "db/record_import.h"
#include "db/text_index_audit.h"
#include "embedded_test_util.h"
#include "testing/temp_dir.h"

namespace quelm::testing::import_audit_race_test {
namespace {

constexpr const char* kRaceWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};

std::string race_payload(std::mt19937& rng) {
  std::string out;
  for (uint32_t w = 1 + rng() % 4; w > 0; --w) out += std::string(kRaceWords[rng() % 8]) + " ";
  return out;
}

std::string race_key(std::mt19937& rng) { return "k" + std::to_string(rng() % 6); }

int race_rounds() {
  const char* env = std::getenv("QUELM_IMPORT_RACE_ROUNDS");
  return env ? std::atoi(env) : 150;
}

void put_and_delete(const Embedded& h, int thread, int rounds) {
  std::mt19937 rng(100 + thread);
  for (int i = 0; i < rounds; ++i) {
    if (rng() % 3 == 0) {
      ASSERT_TRUE(h.delete_("main", race_key(rng)).has_value());
      continue;
    }
    MemoryInput in;
    in.namespace_ = "main";
    in.key = race_key(rng);
    in.payload = race_payload(rng);
    in.metadata["c"] = Value::integer(int64_t(rng() % 3));
    if (rng() % 2) in.sparse_vector = std::map<uint32_t, float>{{rng() % 4, 0.5f}};
    Result<MemoryRecord> r = h.put(std::move(in));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

void bulk_import_streams(const Embedded& h, int rounds) {
  std::mt19937 rng(7);
  for (int i = 0; i < rounds / 5; ++i) {
    std::vector<std::string> records;
    for (int n = 0; n < 3; ++n) {
      records.push_back(
          fmt::format(R"({{"namespace":"main","key":"{}","payload":"{}","metadata":{{"c":{{"Int":{}}}}}}})",
                      race_key(rng), race_payload(rng), rng() % 3));
    }
    const auto header = encode_bulk_import_header(records.size());
    std::vector<uint8_t> stream(header.begin(), header.end());
    const std::string body = fmt::format("[{}]", fmt::join(records, ","));
    stream.insert(stream.end(), body.begin(), body.end());
    Result<BulkImportReport> r = bulk_import_stream(h, stream);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

void import_exports(const Embedded& h, int rounds) {
  std::mt19937 rng(11);
  for (int i = 0; i < rounds / 10; ++i) {
    MemoryRecord r = make_record("main", race_key(rng), race_payload(rng));
    r.version = 1 + rng() % 4;
    Result<ImportReport> report = import_records_inner(h, {r});
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->errors, 0u);
  }
}

void audit_while(const Embedded& h, const std::atomic<bool>& writing, int& audits) {
  for (bool deep = false; writing.load(); deep = !deep) {
    Result<TextIndexAuditReport> r = (deep ? audit_text_index_deep : audit_text_index)(h, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->status, "ok") << "missing " << r->missing_entries << " unexpected " << r->unexpected_entries
                               << " values " << r->value_mismatches << " state " << r->state_status;
    ++audits;
  }
}

TEST(ImportAuditRaceTest, AuditsBesideImportsAndPutsFindNoDifference) {
  TempDir dir;
  const Embedded h = open_handle(dir.path());
  const int rounds = race_rounds();
  std::atomic<bool> writing{true};
  int audits = 0;
  std::thread auditor([&] { audit_while(h, writing, audits); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back([&, t] { put_and_delete(h, t, rounds); });
  writers.emplace_back([&] { bulk_import_streams(h, rounds); });
  writers.emplace_back([&] { import_exports(h, rounds); });
  for (std::thread& w : writers) w.join();
  writing.store(false);
  auditor.join();
  EXPECT_GT(audits, 0);
  EXPECT_EQ(audit_text_index_deep(h, std::nullopt).value().status, "ok");
  expect_families_equal_rebuild(h);
}

}  // namespace
}  // namespace quelm::testing::import_audit_race_test
