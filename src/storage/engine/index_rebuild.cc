#include "storage/engine/index_rebuild.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "model/vector_store_format.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

// Ids asked of the backend per call: bounds the node values held at once.
constexpr size_t kPresenceChunk = 256;

struct NewestRecord {
  uint64_t position = 0;
  DiskNodeHeader header;
};

// Where the record after the one at `pos` starts: the header, then the vector bytes its kind
// and length call for, rounded up to 64. Saturates, which ends the walk.
uint64_t next_record_position(uint64_t pos, const DiskNodeHeader& h) {
  const uint64_t bytes = h.stored_vector_bytes();  // at most 8 * (2^32 - 1) + 4
  const uint64_t size = kVstoreHeaderSize + ((bytes + 63) & ~uint64_t{63});
  return pos > UINT64_MAX - size ? UINT64_MAX : pos + size;
}

// Walks the records below the cursor and keeps the newest live record of each id, in record
// order. A dead record never hides an older live one: a failed replace marks its new record
// dead and leaves the one before it (whose metadata stays) as the node. A position without a
// valid header is stepped over 64 bytes at a time; a zero id is no record.
std::vector<NewestRecord> newest_records(const File& segment, storage::IndexRebuildReport& counts) {
  std::vector<NewestRecord> newest;
  std::unordered_map<u128, size_t, KeyedU128Hash> slot_of;
  const uint64_t cursor = segment.cursor();
  if (cursor < 2 * kVstoreHeaderSize) return newest;
  for (uint64_t pos = kFirstRecordOffset; pos <= cursor - kVstoreHeaderSize;) {
    const std::optional<DiskNodeHeader> h = segment.read_header(pos);
    if (!h) {
      pos += kVstoreHeaderSize;
      continue;
    }
    if (h->id != 0) {
      ++counts.scanned_nodes;
      if (h->is_deleted()) {
        ++counts.skipped_tombstones;
      } else if (auto [it, fresh] = slot_of.try_emplace(h->id, newest.size()); fresh) {
        newest.push_back({pos, *h});
      } else {
        ++counts.skipped_superseded;  // an older live record of the id
        newest[it->second] = {pos, *h};
      }
    }
    pos = next_record_position(pos, *h);
  }
  std::sort(newest.begin(), newest.end(),
            [](const NewestRecord& a, const NewestRecord& b) { return a.position < b.position; });
  return newest;
}

// Leaves only the records whose node the default partition holds.
Status keep_stored(std::vector<NewestRecord>& records, const StorageBackend& backend,
                   storage::IndexRebuildReport& counts) {
  std::vector<NewestRecord> kept;
  kept.reserve(records.size());
  for (size_t start = 0; start < records.size(); start += kPresenceChunk) {
    const size_t end = std::min(records.size(), start + kPresenceChunk);
    std::vector<std::string> keys;
    keys.reserve(end - start);
    for (size_t i = start; i < end; ++i) keys.push_back(node_key(records[i].header.id));
    const std::vector<KeyValue> found = QUELM_TRY(backend.get_many(BackendPartition::Default, keys));
    // get_many answers in request order, so one pass pairs the answers with the keys.
    size_t f = 0;
    for (size_t i = start; i < end; ++i) {
      if (f < found.size() && found[f].first == keys[i - start]) {
        kept.push_back(records[i]);
        ++f;
      } else {
        ++counts.skipped_unstored;
      }
    }
  }
  records = std::move(kept);
  return ok();
}

// The record's vector as the index gets it: None for a length of 0, a kind this version does
// not write, bytes beyond the segment, a header that does not name its own vector bytes, or an
// Sq8 scale that is not finite.
VectorRepresentations entry_vector(const File& segment, uint64_t pos, const DiskNodeHeader& h) {
  if (h.vector_len == 0) return VectorRepresentations::none();
  const std::optional<StoredRecord> rec = read_record(segment, pos);
  if (!rec) return VectorRepresentations::none();
  VectorRepresentations v = decode_record_vector(*rec);
  if (const auto* q = v.get_if<vec::Sq8>(); q != nullptr && !std::isfinite(q->scale)) {
    return VectorRepresentations::none();
  }
  return v;
}

FilterBitset entry_bitset(const DiskNodeHeader& h) {
  if (h.bitset_word1 == 0) return FilterBitset{{h.bitset_word0}};
  return FilterBitset{{h.bitset_word0, h.bitset_word1}};
}

// Adds every entry at a level drawn from the index. An entry whose vector the index refuses
// (InvalidInput: not finite, no direction under cosine) is left out with a warning and counted:
// one such record must not make every rebuild, and so every open, fail. Any other failure
// cancels the entries not yet handed out and is returned.
Status add_in_parallel(IndexPort& index, std::vector<HnswEntry>& entries, uint64_t& refused) {
  if (entries.empty()) return ok();  // the worker pool is not started for nothing
  tbb::task_group_context ctx;
  std::mutex mu;
  std::optional<Error> first_failure;  // guarded by mu
  std::atomic<uint64_t> refused_count{0};
  auto add_range = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      HnswEntry& e = entries[i];
      const uint64_t level = index.random_level();
      Status s = index.add_node_with_level(e.id, std::move(e.bitset), std::move(e.vector), e.position, level);
      if (s) continue;
      if (s.error().is<err::InvalidInput>()) {
        refused_count.fetch_add(1, std::memory_order_relaxed);
        log_warn("quelmdb::storage", "index rebuild: leaving out a record the index refuses",
                 {{"id", u128_to_string(e.id)}, {"offset", e.position}, {"reason", s.error().message()}});
        continue;
      }
      std::lock_guard lock(mu);
      if (!first_failure) first_failure = std::move(s.error());
      ctx.cancel_group_execution();
      return;
    }
  };
  // One entry per task: an add costs far more than handing it out.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 1), add_range, tbb::simple_partitioner(),
                    ctx);
  refused = refused_count.load();
  if (first_failure) return fail(std::move(*first_failure));
  return ok();
}

}  // namespace

Result<RebuildScan> scan_vstore_for_rebuild(const File& segment, const StorageBackend& backend) {
  RebuildScan scan;
  std::vector<NewestRecord> records = newest_records(segment, scan.counts);
  QUELM_TRY(keep_stored(records, backend, scan.counts));
  scan.entries.reserve(records.size());
  for (const NewestRecord& r : records) {
    HnswEntry e{r.header.id, entry_bitset(r.header), entry_vector(segment, r.position, r.header),
                make_index_offset(r.position, 0)};
    if (!e.vector.is_none()) ++scan.counts.indexed_vectors;
    scan.entries.push_back(std::move(e));
  }
  return scan;
}

Result<storage::IndexRebuildReport> rebuild_hnsw_from_vstore_with_segment(IndexPort& index,
                                                                           const File& segment,
                                                                           const StorageBackend& backend,
                                                                           std::string index_path) {
  const auto start = std::chrono::steady_clock::now();
  RebuildScan scan = QUELM_TRY(scan_vstore_for_rebuild(segment, backend));
  uint64_t refused = 0;
  QUELM_TRY(add_in_parallel(index, scan.entries, refused));
  storage::IndexRebuildReport report = std::move(scan.counts);
  report.skipped_refused = refused;
  report.indexed_vectors -= refused;  // a refused entry always had a vector
  report.index_path = std::move(index_path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  report.duration_ms = uint64_t(std::max<int64_t>(0, ms));
  report.success = true;
  return report;
}

}  // namespace quelm
