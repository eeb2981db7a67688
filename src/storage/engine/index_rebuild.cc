#include "storage/engine/index_rebuild.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "model/vector_store_format.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_reads.h"
#include "storage/vstore/node_metadata.h"
#include "storage/vstore/node_record.h"

namespace quelm {
namespace {

struct NewestRecord {
  uint64_t position = 0;
  DiskNodeHeader header;
  bool damaged = false;  // its checksum does not match: added without a vector
};

// Damage found by the walk: where, and the id its first header names (raw, so 0 or a damaged
// id are possible).
struct DamageSeen {
  uint64_t position;
  DiskNodeHeader header;
};

// Node ids are hashes, so two of them a few bits apart do not occur: a damaged id that close to
// exactly one id of the segment is taken for that id.
constexpr int kIdRepairBits = 3;

int bits_apart(u128 a, u128 b) {
  const u128 x = a ^ b;
  return std::popcount(uint64_t(x)) + std::popcount(uint64_t(x >> 64));
}

// The id a damaged header stands for: its own when a verified record of the segment has it,
// else the one id of the segment within kIdRepairBits of it, else its own (0 when it has none).
u128 attribute(u128 id, const std::unordered_set<u128, KeyedU128Hash>& known) {
  if (id == 0 || known.contains(id)) return id;
  std::optional<u128> near;
  for (u128 other : known) {
    if (bits_apart(id, other) > kIdRepairBits) continue;
    if (near) return id;  // not one: leave it
    near = other;
  }
  return near.value_or(id);
}

// Walks the records below the cursor and keeps the newest live record of each id, in record
// order; a zero id is no record. A dead record never hides an older live one: a failed replace
// marks its new record dead and leaves the one before it (whose metadata stays) as the node.
//
// Damage is stepped over with a warning, and still stands for the id its header names
// (repaired when a few bits off a known id). Its dead mark cannot be trusted, so it is read as
// live whatever the mark says: a damaged record newer than its id's newest verified live
// record gives the node no vector. Reading it as dead when it was the live version would put
// an older vector in its place; reading it as live when it was a failed replace only leaves
// the node without a vector. Damage that names no id is only warned about.
std::vector<NewestRecord> newest_records(const File& segment, storage::IndexRebuildReport& counts,
                                        const IgnoredRecord& ignored) {
  std::vector<NewestRecord> newest;
  std::unordered_map<u128, size_t, KeyedU128Hash> slot_of;
  std::vector<DamageSeen> damage;
  std::unordered_set<u128, KeyedU128Hash> known;  // ids of verified records, dead or live
  // Damage comes last, after every verified record, so the newest is found by position.
  auto keep = [&](const NewestRecord& r) {
    ++counts.scanned_nodes;
    if (!r.damaged && (r.header.is_deleted() || (ignored && ignored(r.position, r.header.id)))) {
      ++counts.skipped_tombstones;
      return;
    }
    auto [it, fresh] = slot_of.try_emplace(r.header.id, newest.size());
    if (fresh) {
      newest.push_back(r);
      return;
    }
    ++counts.skipped_superseded;  // an older live (or possibly live) record of the id
    if (r.position > newest[it->second].position) newest[it->second] = r;
  };
  auto on_record = [&](const StoredRecord& r, bool verified) {
    if (!verified || r.header.id == 0) return;
    known.insert(r.header.id);
    keep({r.offset, r.header, false});
  };
  auto on_damage = [&](uint64_t offset, uint64_t bytes) {
    ++counts.skipped_damaged;
    log_warn(kStorageTarget, "index rebuild: skipping damaged vector-store bytes",
             {{"offset", offset}, {"bytes", bytes}});
    damage.push_back({offset, DiskNodeHeader::decode(segment.mmap_bytes().data() + offset, offset)});
  };
  scan_records(segment, on_record, on_damage);
  for (DamageSeen& d : damage) {
    d.header.id = attribute(d.header.id, known);
    if (d.header.id == 0) {
      log_warn(kStorageTarget, "index rebuild: damaged vector-store bytes name no node", {{"offset", d.position}});
      continue;
    }
    log_warn(kStorageTarget, "index rebuild: a damaged vector-store record; its node gets no vector unless a later record "
             "replaces it", {{"id", u128_to_string(d.header.id)}, {"offset", d.position}});
    keep({d.position, d.header, true});
  }
  std::sort(newest.begin(), newest.end(),
            [](const NewestRecord& a, const NewestRecord& b) { return a.position < b.position; });
  return newest;
}

// Leaves only the records whose node the default partition holds, in their order, and returns
// beside each the write its stored metadata names (0: none, or a value that does not decode,
// which the reads of the node report). The nodes are looked up in key order, side by side
// (read_keys_sorted): the records come in segment order, which is no order of their keys, and
// one by one their lookups took most of a rebuild's time.
Result<std::vector<uint64_t>> keep_stored(std::vector<NewestRecord>& records, const StorageBackend& backend,
                                          storage::IndexRebuildReport& counts) {
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const NewestRecord& r : records) keys.push_back(node_key(r.header.id));
  std::vector<uint8_t> stored(records.size(), 0);
  std::vector<uint64_t> named(records.size(), 0);
  QUELM_TRY(read_keys_sorted(backend, BackendPartition::Default, keys, [&](size_t i, std::string&& value) {
    stored[i] = 1;
    named[i] = named_write_of(as_bytes(value)).value_or(0);
  }));
  keys = std::vector<std::string>();
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (stored[i]) {
      named[kept] = named[i];
      records[kept++] = records[i];
    } else {
      ++counts.skipped_unstored;
    }
  }
  records.resize(kept);
  named.resize(kept);
  return named;
}

// Puts each node whose stored metadata names a write (`named`, beside `records`) at the newest
// verified record of that write, where the newest live record is of another one: the store holds
// that write, and the other records are of writes it never took (a crash took their log
// records), or were marked dead by a delete it never took. The write's record is taken wherever
// it lies, past a synced cursor too: it is that write's, whole. Where no record of the write is
// left while some record of the node names a write, the node gets no vector and is reported;
// where none names one (a node of a release that named no writes), its newest live record stays.
void place_named_writes(const File& segment, std::vector<NewestRecord>& records, std::span<const uint64_t> named,
                        RebuildScan& scan) {
  struct Wanted {
    size_t slot = 0;
    uint64_t write_seq = 0;
    std::optional<NewestRecord> found;
    bool names_writes = false;  // some verified record of the node names its write
  };
  std::unordered_map<u128, Wanted, KeyedU128Hash> wanted;
  for (size_t i = 0; i < records.size(); ++i) {
    if (named[i] == 0 || (!records[i].damaged && records[i].header.write_seq == named[i])) continue;
    Wanted w;
    w.slot = i;
    w.write_seq = named[i];
    wanted.emplace(records[i].header.id, w);
  }
  if (wanted.empty()) return;
  scan_records(
      segment,
      [&](const StoredRecord& r, bool verified) {
        if (!verified) return;
        auto it = wanted.find(r.header.id);
        if (it == wanted.end()) return;
        Wanted& w = it->second;
        w.names_writes = w.names_writes || r.header.write_seq != 0;
        if (r.header.write_seq != w.write_seq) return;
        w.found = NewestRecord{r.offset, r.header, false};  // records come in offset order
      },
      [](uint64_t, uint64_t) {});
  for (auto& [id, w] : wanted) {
    if (w.found) {
      records[w.slot] = *w.found;
    } else if (w.names_writes) {
      records[w.slot].damaged = true;
      scan.named_missing.push_back({id, w.write_seq});
      log_warn(kStorageTarget, "index rebuild: no record of the write a stored node names; the node gets no vector",
               {{"id", u128_to_string(id)}, {"write", w.write_seq}});
    }
  }
  std::sort(scan.named_missing.begin(), scan.named_missing.end(),
            [](const NamedWriteMissing& a, const NamedWriteMissing& b) { return a.id < b.id; });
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

// Adds one entry at a level drawn from the index (without links, `deferred`). An entry whose
// vector the index refuses (InvalidInput: not finite, no direction under cosine) is left out
// with a warning and counted: one such record must not make every rebuild, and so every open,
// fail. Any other failure is returned.
Status add_entry(IndexPort& index, HnswEntry& e, bool deferred, std::atomic<uint64_t>& refused) {
  const uint64_t level = index.random_level();
  // Stored records: a store written before other lengths were refused may mix them.
  Status s = deferred
                 ? add_stored_node_deferred(index, e.id, std::move(e.bitset), std::move(e.vector), e.position, level)
                 : add_stored_node(index, e.id, std::move(e.bitset), std::move(e.vector), e.position, level);
  if (s || !s.error().is<err::InvalidInput>()) return s;
  refused.fetch_add(1, std::memory_order_relaxed);
  log_warn(kStorageTarget, "index rebuild: leaving out a record the index refuses",
           {{"id", u128_to_string(e.id)}, {"offset", e.position}, {"reason", s.error().message()}});
  return ok();
}

// Adds every entry (add_entry). Linked now, on the worker pool: the first failure cancels the
// entries not yet handed out and is returned. Deferred, one after another (a registration
// costs little, and needs the index to itself).
Status add_entries(IndexPort& index, std::vector<HnswEntry>& entries, RebuildLinks links, uint64_t& refused) {
  if (entries.empty()) return ok();  // the worker pool is not started for nothing
  std::atomic<uint64_t> refused_count{0};
  if (links == RebuildLinks::Deferred && entries.size() >= kDeferredRebuildEntries) {
    for (HnswEntry& e : entries) QUELM_TRY(add_entry(index, e, true, refused_count));
    refused = refused_count.load();
    return ok();
  }
  tbb::task_group_context ctx;
  std::mutex mu;
  std::optional<Error> first_failure;  // guarded by mu
  auto add_range = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      Status s = add_entry(index, entries[i], false, refused_count);
      if (s) continue;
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

// Vectors of another length than most entries' are indexed as stored (add_stored_node), but
// say so: no search scores them against the others.
void warn_mixed_lengths(const std::vector<HnswEntry>& entries) {
  std::unordered_map<size_t, uint64_t> counts;
  for (const HnswEntry& e : entries)
    if (std::optional<size_t> n = e.vector.dense_length()) ++counts[*n];
  if (counts.size() < 2) return;
  uint64_t most = 0, all = 0;
  for (const auto& [length, count] : counts) most = std::max(most, count), all += count;
  log_warn(kStorageTarget, "index rebuild: the stored vectors are of more than one length",
           {{"lengths", counts.size()}, {"vectors", all}, {"of_other_lengths_than_most", all - most}});
}

}  // namespace

Result<RebuildScan> scan_vstore_for_rebuild(const File& segment, const StorageBackend& backend,
                                            const IgnoredRecord& ignored) {
  RebuildScan scan;
  std::vector<NewestRecord> records = newest_records(segment, scan.counts, ignored);
  const std::vector<uint64_t> named = QUELM_TRY(keep_stored(records, backend, scan.counts));
  place_named_writes(segment, records, named, scan);
  std::sort(records.begin(), records.end(),
            [](const NewestRecord& a, const NewestRecord& b) { return a.position < b.position; });
  scan.entries.reserve(records.size());
  for (const NewestRecord& r : records) {
    HnswEntry e{r.header.id, entry_bitset(r.header),
                r.damaged ? VectorRepresentations::none() : entry_vector(segment, r.position, r.header),
                make_index_offset(r.position, 0)};
    if (!e.vector.is_none()) ++scan.counts.indexed_vectors;
    scan.entries.push_back(std::move(e));
  }
  return scan;
}

std::optional<HnswEntry> rebuild_entry_at(const File& segment, u128 id, uint64_t index_offset, DeadMarked dead) {
  const std::optional<StoredRecord> record = read_record(segment, record_offset_of(index_offset));
  if (!record || record->header.id != id) return std::nullopt;
  if (record->header.is_deleted() && dead == DeadMarked::Refused) return std::nullopt;
  return HnswEntry{id, entry_bitset(record->header), entry_vector(segment, record->offset, record->header),
                   index_offset};
}

Result<storage::IndexRebuildReport> add_rebuild_entries(IndexPort& index, RebuildScan scan, RebuildLinks links) {
  warn_mixed_lengths(scan.entries);
  uint64_t refused = 0;
  QUELM_TRY(add_entries(index, scan.entries, links, refused));
  storage::IndexRebuildReport report = std::move(scan.counts);
  report.skipped_refused = refused;
  report.indexed_vectors -= refused;  // a refused entry always had a vector
  return report;
}

Result<storage::IndexRebuildReport> rebuild_hnsw_from_vstore_with_segment(IndexPort& index,
                                                                           const File& segment,
                                                                           const StorageBackend& backend,
                                                                           std::string index_path,
                                                                           const IgnoredRecord& ignored,
                                                                           RebuildLinks links,
                                                                           std::vector<NamedWriteMissing>* named_missing) {
  const auto start = std::chrono::steady_clock::now();
  RebuildScan scan = QUELM_TRY(scan_vstore_for_rebuild(segment, backend, ignored));
  if (named_missing != nullptr) *named_missing = scan.named_missing;
  storage::IndexRebuildReport report = QUELM_TRY(add_rebuild_entries(index, std::move(scan), links));
  report.index_path = std::move(index_path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  report.duration_ms = uint64_t(std::max<int64_t>(0, ms));
  report.success = true;
  return report;
}

}  // namespace quelm
