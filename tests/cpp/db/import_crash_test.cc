// Crash safety of the imports: a child process alternates bulk imports of three-record streams
// and imports of three export records on the keyspace store (as the parent reopens it) and
// is killed with SIGKILL at a random point. It tells its parent each import before it starts
// and once it returned. After every kill a writable open must show every record of an
// acknowledged import as it was written, each record of the import in flight whole (its new
// payload and version) or not at all (the one before), and every derived family equal to a
// rebuild.
//
// CI runs six rounds; a longer run sets the count, e.g.
//   QUELM_IMPORT_CRASH_ROUNDS=200 build/asan/tests/cpp/db/db_tests --gtest_filter='ImportCrash*'
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/bulk_import.h"
#include "db/bulk_import_stream.h"
#include "db/record_import.h"
#include "embedded_test_util.h"
#include "testing/crash_child.h"
#include "testing/temp_dir.h"

namespace quelm::testing::import_crash_test {
namespace {

constexpr uint64_t kImportKeys = 8;
constexpr uint64_t kPerImport = 3;
constexpr const char* kImportWords[] = {"red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun"};

// What record `j` of the import of step `step` writes.
struct Planned {
  uint64_t key;
  std::string payload;
  uint64_t version;  // 1 for a bulk import, the export's own otherwise
};

bool bulk_step(uint64_t step) { return step % 2 == 0; }

Planned planned(uint64_t step, uint64_t j) {
  Planned p{(step + j * 3) % kImportKeys, "s" + std::to_string(step) + "r" + std::to_string(j), 1};
  for (uint64_t s = step + j, n = 1 + s % 4; n > 0; --n, s /= 8)
    p.payload += std::string(" ") + kImportWords[s % 8];
  if (!bulk_step(step)) p.version = 2 + step % 5;
  return p;
}

std::string key_name(uint64_t k) { return "k" + std::to_string(k); }

std::vector<uint8_t> bulk_stream(uint64_t step) {
  std::vector<std::string> records;
  for (uint64_t j = 0; j < kPerImport; ++j) {
    const Planned p = planned(step, j);
    records.push_back(fmt::format(
        R"({{"namespace":"main","key":"{}","payload":"{}","metadata":{{"c":{{"Int":{}}}}},"sparse_vector":{{"{}":0.5}}}})",
        key_name(p.key), p.payload, step % 3, j));
  }
  const auto header = encode_bulk_import_header(records.size());
  std::vector<uint8_t> out(header.begin(), header.end());
  const std::string body = fmt::format("[{}]", fmt::join(records, ","));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<MemoryRecord> export_records(uint64_t step) {
  std::vector<MemoryRecord> out;
  for (uint64_t j = 0; j < kPerImport; ++j) {
    const Planned p = planned(step, j);
    MemoryRecord r =
        make_record("main", key_name(p.key), p.payload, {{"c", Value::integer(int64_t(step % 3))}});
    r.version = p.version;
    out.push_back(std::move(r));
  }
  return out;
}

[[noreturn]] void import_child(const std::filesystem::path& dir, int out_fd, uint64_t first_step) {
  Result<Embedded> h = Embedded::open_with_config(handle_config(dir), handle_options());
  if (!h) _exit(5);
  for (uint64_t step = first_step;; ++step) {
    write_msg(out_fd, 'B', step);
    if (bulk_step(step)) {
      if (!bulk_import_stream(*h, bulk_stream(step))) _exit(6);
    } else {
      Result<ImportReport> r = import_records_inner(*h, export_records(step));
      if (!r || r->errors != 0) _exit(6);
    }
    write_msg(out_fd, 'A', step);
  }
}

struct StoredRecord {
  bool exists = false;
  std::string payload;
  uint64_t version = 0;
  friend bool operator==(const StoredRecord&, const StoredRecord&) = default;
};
using ImportModel = std::map<uint64_t, StoredRecord>;

void apply(ImportModel& model, uint64_t step) {
  for (uint64_t j = 0; j < kPerImport; ++j) {
    const Planned p = planned(step, j);
    model[p.key] = {true, p.payload, p.version};
  }
}

std::optional<uint64_t> run_and_kill(const WriterChild& child, ImportModel& model, uint64_t kill_after,
                                     uint32_t delay_us) {
  const OpLogEnd end =
      follow_op_log_and_kill(child, kill_after, delay_us, [&](uint64_t op, uint64_t) { apply(model, op); });
  EXPECT_TRUE(end.killed_by_sigkill()) << "child ended with status " << end.status;
  return end.in_flight;
}

StoredRecord stored_record(const Embedded& h, uint64_t key) {
  const std::optional<MemoryRecord> r = h.get("main", key_name(key)).value();
  if (!r) return {};
  return {true, r->payload, r->version};
}

TEST(ImportCrashTest, AcknowledgedImportsSurviveSigkillAndTheOneInFlightIsWholeOrAbsentByRecord) {
  std::mt19937 rng(590001);
  TempDir dir;
  {
    open_handle(dir.path()).close();
  }
  ImportModel model;
  for (uint64_t k = 0; k < kImportKeys; ++k) model[k] = {};
  const char* env_rounds = std::getenv("QUELM_IMPORT_CRASH_ROUNDS");
  const int rounds = env_rounds ? std::atoi(env_rounds) : 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t kill_after = 1 + rng() % 12;
    const uint32_t delay_us = rng() % 20000;
    const uint64_t first_step = uint64_t(round + 1) * 1'000;
    const WriterChild child =
        spawn_writer_child([&](int out_fd) { import_child(dir.path(), out_fd, first_step); });
    ASSERT_GE(child.pid, 0);
    const std::optional<uint64_t> in_flight = run_and_kill(child, model, kill_after, delay_us);

    Embedded h = open_handle(dir.path());
    std::map<uint64_t, StoredRecord> done;
    if (in_flight) {
      for (uint64_t j = 0; j < kPerImport; ++j) {
        const Planned p = planned(*in_flight, j);
        done[p.key] = {true, p.payload, p.version};
      }
    }
    uint64_t landed = 0;
    for (uint64_t k = 0; k < kImportKeys; ++k) {
      const StoredRecord stored = stored_record(h, k);
      if (done.contains(k)) {
        if (stored == done[k]) ++landed;
        EXPECT_TRUE(stored == model[k] || stored == done[k]) << key_name(k) << " holds " << stored.payload;
        model[k] = stored;
      } else {
        EXPECT_EQ(stored, model[k]) << key_name(k) << " holds " << stored.payload;
      }
    }
    if (in_flight && bulk_step(*in_flight)) {
      EXPECT_TRUE(landed == 0 || landed == kPerImport) << landed << " of the chunk's records landed";
    }
    expect_families_equal_rebuild(h);
    h.close();
  }
}

}  // namespace
}  // namespace quelm::testing::import_crash_test
