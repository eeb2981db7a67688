#include "index/index_file.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/log.h"
#include "index/cp_index.h"
#include "index/index_file_writer.h"
#include "index/index_validate.h"
#include "model/vector_kind.h"

namespace quelm {
namespace {

// Appends to one in-memory list.
class BytesSink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  Status put(const uint8_t* p, size_t n) {
    out_.insert(out_.end(), p, p + n);
    return ok();
  }
  uint64_t position() const { return out_.size(); }

 private:
  Bytes& out_;
};

Error invalid_data(std::string text) { return IoError::other(std::move(text), "InvalidData"); }
Error truncated(std::string_view label) { return IoError::other(fmt::format("Truncated {}", label), "UnexpectedEof"); }

// The smallest node record: id 16, empty bitset 4, offset 8, type 1, length 8, layer count 8.
constexpr uint64_t kMinNodeRecord = 45;
constexpr uint64_t kDefaultFlatThreshold = 10000;

// How far ahead of its position the scan asks for the file's lines: a few records.
constexpr size_t kScanAhead = size_t{8} << 10;

Error cut_short() { return IoError::other("Index file bytes stopped arriving", "UnexpectedEof"); }

// Reads fields at a moving position; every read is bounded by the bytes that remain. With a
// supply, the bytes arrive while the reader runs: it reads only those in, waiting for more.
class Reader {
 public:
  explicit Reader(ByteView b, ByteSupply* supply = nullptr)
      : b_(b), supply_(supply), arrived_(supply ? 0 : b.size()) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  void seek(size_t p) { pos_ = p; }

  // Waits until the bytes up to `end` (at most the end of the file) are in; false when the
  // supply stopped short of them.
  bool arrive(size_t end) {
    end = std::min(end, b_.size());
    if (end > arrived_) arrived_ = supply_->wait_for(end);
    return end <= arrived_;
  }
  // The next bytes, at most `n` of them (fewer only at the end of the file).
  Result<ByteView> peek_upto(uint64_t n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, remaining()));
    if (!arrive(pos_ + take)) return fail(cut_short());
    return b_.subspan(pos_, take);
  }
  Result<ByteView> take_bytes(uint64_t n, std::string_view label) {
    if (n > remaining()) return fail(truncated(label));
    if (!arrive(pos_ + n)) return fail(cut_short());
    ByteView out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Asks for the lines up to `ahead` bytes past the position (and no further than the bytes
  // in). Records are read one after the other, each read depending on the one before, and the
  // gaps the floats and lists leave keep the hardware from streaming ahead by itself.
  void prefetch_ahead(size_t ahead) {
    const size_t end = std::min(pos_ + ahead, arrived_);
    for (fetched_ = std::max(fetched_, pos_ & ~size_t{63}); fetched_ < end; fetched_ += 64)
      __builtin_prefetch(b_.data() + fetched_);
  }
  Result<uint8_t> read_u8(std::string_view label) {
    ByteView v = QUELM_TRY(take_bytes(1, label));
    return v[0];
  }
  Result<uint64_t> read_le_u64(std::string_view label) { return read_pod<uint64_t>(label); }
  Result<u128> read_le_u128(std::string_view label) { return read_pod<u128>(label); }
  Result<double> read_le_f64(std::string_view label) { return read_pod<double>(label); }

 private:
  template <class T>
  Result<T> read_pod(std::string_view label) {
    ByteView v = QUELM_TRY(take_bytes(sizeof(T), label));
    T out;
    std::memcpy(&out, v.data(), sizeof(T));
    return out;
  }

  ByteView b_;
  ByteSupply* supply_;
  size_t arrived_;
  size_t pos_ = 0;
  size_t fetched_ = 0;  // prefetch_ahead asked for the lines below this
};

std::string magic_list(ByteView m) { return fmt::format("[{}]", fmt::join(m, ", ")); }

Error incompatible(ByteView bytes, uint16_t version, std::string hint) {
  err::IncompatibleFormat e{};
  std::memcpy(e.expected_magic.data(), kIndexFileMagic, 4);
  e.expected_version = kIndexFileVersion;
  std::memcpy(e.found_magic.data(), bytes.data(), 4);
  e.found_version = version;
  e.hint = std::move(hint);
  return invalid_data(Error(std::move(e)).message());
}

Status check_magic_and_version(ByteView bytes, uint16_t version) {
  const ByteView found = bytes.first(4);
  if (std::memcmp(found.data(), kIndexFileMagic, 4) != 0) {
    return fail(incompatible(bytes, version,
                             fmt::format("{}: expected magic {}, found {}", "Index format mismatch",
                                         magic_list(ByteView(kIndexFileMagic, 4)), magic_list(found))));
  }
  if (version > kIndexFileVersion) {
    return fail(incompatible(bytes, version,
                             fmt::format("{}: file version {} is newer than this software (max {})",
                                         "Index format mismatch", version, kIndexFileVersion)));
  }
  return ok();
}

// The configuration fields after max_layer; leaves the reader at the entry point.
Result<HnswConfig> read_config(Reader& r, uint16_t version) {
  HnswConfig c;  // versions 0 and 1: the defaults
  c.ml = CPIndex::kDefaultMl;
  c.flat_threshold = kDefaultFlatThreshold;
  if (version < 2) {
    r.seek(24);
    return c;
  }
  if (r.remaining() < 8) return fail(truncated("config.m"));
  if (r.remaining() < 16) return fail(truncated("config.m_max0"));
  c.m = QUELM_TRY(r.read_le_u64("config.m"));
  c.m_max0 = QUELM_TRY(r.read_le_u64("config.m_max0"));
  c.ef_construction = QUELM_TRY(r.read_le_u64("config.ef_construction"));
  c.ef_search = QUELM_TRY(r.read_le_u64("config.ef_search"));
  c.ml = QUELM_TRY(r.read_le_f64("config.ml"));
  if (version >= 3 && r.remaining() > 0) {
    uint8_t m = QUELM_TRY(r.read_u8("distance_metric"));
    c.metric = m == 1 ? DistanceMetric::Euclidean : m == 2 ? DistanceMetric::SparseDot : DistanceMetric::Cosine;
  }
  if (version >= 7 && r.remaining() > 0) {
    uint8_t exists = QUELM_TRY(r.read_u8("flat_threshold_exists"));
    c.flat_threshold = std::nullopt;
    if (exists == 1) c.flat_threshold = QUELM_TRY(r.read_le_u64("flat_threshold"));
  }
  if (version >= 8 && r.remaining() > 0) {
    uint8_t kind = QUELM_TRY(r.read_u8("index_type"));
    c.index_kind = kind == 1 ? IndexType::Ivf : IndexType::Hnsw;
  }
  return c;
}

// A float vector's bytes, after the fill that aligns them (version 4 on).
Result<ByteView> take_floats(Reader& r, uint64_t len, uint16_t version) {
  if (len >= (uint64_t{1} << 62)) return fail(invalid_data("vec_len overflow (f32)"));
  // The fill is skipped unexamined; running past the end is caught by the read below.
  if (version >= 4) r.seek(std::min<size_t>((r.pos() + 3) & ~size_t{3}, r.pos() + r.remaining()));
  return r.take_bytes(4 * len, "f32 vec");
}

Result<VectorRepresentations> read_vector(Reader& r, uint8_t type, uint64_t len, uint16_t version) {
  // A vec_type outside the table has no vector and no data; a None type ignores its length.
  const std::optional<VectorRepresentations::Kind> tag = tag_of_file_vec_type(type);
  switch (tag.value_or(VectorRepresentations::kNone)) {
    case VectorRepresentations::kFull:
    case VectorRepresentations::kMmapFull: {
      ByteView raw = QUELM_TRY(take_floats(r, len, version));
      std::vector<float> v(len);
      if (len) std::memcpy(v.data(), raw.data(), raw.size());
      return VectorRepresentations::full(std::move(v));
    }
    case VectorRepresentations::kBinary: {
      if (len >= (uint64_t{1} << 61)) return fail(invalid_data("vec_len overflow (binary)"));
      ByteView raw = QUELM_TRY(r.take_bytes(8 * len, "binary vec"));
      std::vector<uint64_t> w(len);
      if (len) std::memcpy(w.data(), raw.data(), raw.size());
      return VectorRepresentations::binary(std::move(w));
    }
    case VectorRepresentations::kTurbo: {
      ByteView raw = QUELM_TRY(r.take_bytes(len, "turbo vec"));
      return VectorRepresentations::turbo(std::vector<uint8_t>(raw.begin(), raw.end()));
    }
    case VectorRepresentations::kSq8: {
      ByteView raw = QUELM_TRY(r.take_bytes(len, "sq8 vec"));
      ByteView sc = QUELM_TRY(r.take_bytes(4, "sq8 scale"));
      std::vector<int8_t> d(len);
      if (len) std::memcpy(d.data(), raw.data(), raw.size());
      float scale;
      std::memcpy(&scale, sc.data(), 4);
      return VectorRepresentations::sq8(std::move(d), scale);
    }
    case VectorRepresentations::kNone:
      return VectorRepresentations::none();
  }
  return VectorRepresentations::none();
}

}  // namespace

namespace index_file {

// A node record as the scan finds it: every count and length checked, the floats and the lists
// left in the file's bytes for the build.
struct RecordSpan {
  u128 id = 0;
  // The bitset's byte form in the file, checked; decoded as the nodes go into their blocks.
  const uint8_t* bits = nullptr;
  uint32_t bits_size = 0;
  uint64_t storage_offset = 0;
  VectorRepresentations vector;  // any form but floats
  const uint8_t* floats = nullptr;  // a float vector's floats in the file, when `float_len` is set
  uint64_t float_len = 0;
  bool has_floats = false;
  size_t lists_at = 0;  // offset of the first layer's neighbour count
  uint64_t layers = 0;
  uint64_t list_ids = 0;  // ids in all its lists
};

}  // namespace index_file

namespace {

using index_file::RecordSpan;

// Checks the lists of a record and counts them, leaving the reader after them.
Status scan_layers(Reader& r, RecordSpan& rec) {
  rec.lists_at = r.pos() + 8;
  rec.layers = QUELM_TRY(r.read_le_u64("layer_count"));
  if (rec.layers > r.remaining() / 8) {
    return fail(invalid_data(fmt::format("layer_count ({}) exceeds remaining data", rec.layers)));
  }
  for (uint64_t l = 0; l < rec.layers; ++l) {
    uint64_t count = QUELM_TRY(r.read_le_u64("neighbor_count"));
    if (count >= (uint64_t{1} << 60)) return fail(invalid_data("neighbor_count overflow"));
    if (count * 16 > r.remaining()) return fail(truncated("neighbor ids"));
    r.seek(r.pos() + count * 16);
    rec.list_ids += count;
  }
  return ok();
}

// One record, checked as a whole; everything but the floats and the lists is read out.
Result<RecordSpan> scan_record(Reader& r, uint16_t version) {
  RecordSpan rec;
  rec.id = QUELM_TRY(r.read_le_u128("node id"));
  // The bitset reader sees its count and then as many words as it names (or every byte left).
  const ByteView count = QUELM_TRY(r.peek_upto(4));
  const uint64_t words = count.size() == 4 ? decode_fixed32(count.data()) : 0;
  const ByteView bits = QUELM_TRY(r.peek_upto(4 + 8 * words));
  rec.bits_size = static_cast<uint32_t>(QUELM_TRY(FilterBitset::byte_length(bits)));
  rec.bits = bits.data();
  r.seek(r.pos() + rec.bits_size);
  rec.storage_offset = QUELM_TRY(r.read_le_u64("storage_offset"));
  const uint8_t type = QUELM_TRY(r.read_u8("vec_type"));
  const uint64_t len = QUELM_TRY(r.read_le_u64("vec_len"));
  const auto tag = tag_of_file_vec_type(type);
  if (tag == VectorRepresentations::kFull || tag == VectorRepresentations::kMmapFull) {
    rec.floats = QUELM_TRY(take_floats(r, len, version)).data();
    rec.float_len = len;
    rec.has_floats = true;
  } else {
    rec.vector = QUELM_TRY(read_vector(r, type, len, version));
  }
  QUELM_TRY(scan_layers(r, rec));
  return rec;
}

// The distinct ids of a file, numbered in the order they first appear: open addressing over a
// table sized once for the records (at most half full), probed linearly from a randomly keyed
// hash (ids come from files and must not pile up on one run). An entry is 8 bytes, a tag of the
// hash beside the number, so that the table of a large file stays in a core's cache; the id
// itself is compared in the list of ids by number.
class IdNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit IdNumbers(size_t expected) : hash_(KeyedU128Hash::random()) {
    ids_.reserve(expected);
    rehash(capacity_for(expected));
  }

  size_t size() const { return ids_.size(); }

  // The numbers of ids[0, n) into out (n at most kBatch), the table's and the ids' lines asked
  // for ahead: each lookup misses the cache twice, and a batch overlaps the misses.
  static constexpr size_t kBatch = 16;
  void find_batch(const uint8_t* ids, size_t n, uint32_t* out) const {
    u128 id[kBatch];
    uint64_t h[kBatch];
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&id[i], ids + 16 * i, 16);
      h[i] = hash_(id[i]);
      __builtin_prefetch(&table_[h[i] & mask_]);
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t e = table_[h[i] & mask_];
      if (e != 0) __builtin_prefetch(&ids_[number_of(e)]);
    }
    for (size_t i = 0; i < n; ++i) out[i] = find(id[i], h[i]);
  }
  // The number of `id`, whose hash is `h`; kNone when it has none.
  uint32_t find(u128 id, uint64_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t e = table_[i];
      if (e == 0) return kNone;
      if ((e >> 32) == tag(h) && ids_[number_of(e)] == id) return number_of(e);
    }
  }
  // The number of `id`, a new one when it has none.
  uint32_t add(u128 id) {
    const uint64_t h = hash_(id);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint64_t e = table_[i];
      if (e == 0) break;
      if ((e >> 32) == tag(h) && ids_[number_of(e)] == id) return number_of(e);
    }
    const auto number = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    table_[i] = entry(h, number);
    if (2 * ids_.size() > table_.size()) rehash(2 * table_.size());
    return number;
  }

 private:
  static size_t capacity_for(size_t n) {
    size_t c = 16;
    while (c < 2 * n) c <<= 1;
    return c;
  }
  static uint64_t tag(uint64_t h) { return h >> 32; }
  static uint64_t entry(uint64_t h, uint32_t number) { return tag(h) << 32 | (uint64_t{number} + 1); }
  static uint32_t number_of(uint64_t e) { return static_cast<uint32_t>(e) - 1; }
  void rehash(size_t capacity) {
    table_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (uint32_t n = 0; n < ids_.size(); ++n) {
      const uint64_t h = hash_(ids_[n]);
      size_t i = h & mask_;
      while (table_[i] != 0) i = (i + 1) & mask_;
      table_[i] = entry(h, n);
    }
  }

  KeyedU128Hash hash_;
  std::vector<uint64_t> table_;
  std::vector<u128> ids_;  // by number
  size_t mask_ = 0;
};

// Where the scanned records go: the number of each record's id, the record each id keeps (its
// last: only a damaged file stores an id twice), and the slot of each id. Ids whose record has
// floats that fit a block take the first slots, in the order of their first such record; the
// other ids follow in the order of their first record; so blocks with room for floats are not
// spent on nodes that a file names in a few bytes.
struct Placement {
  IdNumbers numbers;
  std::vector<uint32_t> number;  // by record
  std::vector<uint32_t> kept;    // by id number: its last record
  std::vector<uint8_t> fits;     // by record: its floats go into its block
  std::vector<Slot> slot;        // by id number; phantoms appended as the lists name them
  std::vector<uint32_t> by_slot; // the id number of each node's slot

  Placement(std::span<const RecordSpan> recs, NodeStore& store) : numbers(recs.size()) {
    number.resize(recs.size());
    fits.resize(recs.size());
    for (size_t r = 0; r < recs.size(); ++r) {
      number[r] = numbers.add(recs[r].id);
      fits[r] = recs[r].has_floats && store.fits_floats(recs[r].float_len);  // in file order: the first sets it
    }
    kept.resize(numbers.size());
    for (size_t r = 0; r < recs.size(); ++r) kept[number[r]] = static_cast<uint32_t>(r);
    slot.assign(numbers.size(), kNoSlot);
    by_slot.reserve(numbers.size());
    for (bool fitting : {true, false}) {
      for (size_t r = 0; r < recs.size(); ++r) {
        if (bool(fits[r]) != fitting || slot[number[r]] != kNoSlot || by_slot.size() >= kNoSlot) continue;
        slot[number[r]] = static_cast<Slot>(by_slot.size());
        by_slot.push_back(number[r]);
      }
    }
  }
};

// The node of each slot, from its id's kept record (any vector but floats moved out of it; the
// floats and the bitset stay in the file's bytes). Slots keep distinct records, so the nodes
// are made on the pool.
std::vector<NodeStore::BulkNode> bulk_nodes(std::span<RecordSpan> recs, const Placement& at, DistanceMetric metric) {
  std::vector<NodeStore::BulkNode> out(at.by_slot.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size(), 1024), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t s = range.begin(); s < range.end(); ++s) {
      RecordSpan& rec = recs[at.kept[at.by_slot[s]]];
      NodeStore::BulkNode& n = out[s];
      n.id = rec.id;
      n.bitset = ByteView(rec.bits, rec.bits_size);
      n.storage_offset = rec.storage_offset;
      if (rec.has_floats) {
        n.floats = rec.floats;
        n.float_count = rec.float_len;
        n.norms = metric != DistanceMetric::SparseDot;
      } else {
        n.vector = std::move(rec.vector);
      }
    }
  });
  return out;
}

// The lists of the kept records, their ids turned into slots, and the inbound count of every
// slot. Most records name only ids with a node: their ids are resolved and their lists put in
// on the pool in one pass, counted as they go in; the others wait for the slots of the ids
// without a node, handed out in record and list order (the slots one pass over the file gives).
class ListLoader {
 public:
  // `violations`, when given, receives what validate_index would find at each node, by slot.
  ListLoader(ByteView bytes, std::span<const RecordSpan> recs, Placement& at,
             std::vector<std::pair<Slot, std::string>>* violations)
      : bytes_(bytes), recs_(recs), at_(at), violations_(violations) {
    for (size_t r = 0; r < recs.size(); ++r)
      if (at.kept[at.number[r]] == r && at.slot[at.number[r]] != kNoSlot) records_.push_back(r);
  }

  void load(NodeStore& store) {
    const size_t nodes = at_.by_slot.size();
    tbb::enumerable_thread_specific<std::vector<uint32_t>> counts([nodes] { return std::vector<uint32_t>(nodes, 0); });
    std::vector<uint8_t> waiting(records_.size(), 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, records_.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      Scratch scratch;
      std::vector<uint32_t>& local = counts.local();
      for (size_t k = r.begin(); k < r.end(); ++k) {
        if (k + 1 < r.end()) prefetch_lists(k + 1);
        if (resolve(k, scratch)) {
          put(k, store, scratch, local);
        } else {
          waiting[k] = 1;
        }
      }
    });
    std::vector<uint32_t> total(nodes, 0);
    Scratch scratch;
    for (size_t k = 0; k < records_.size(); ++k) {
      if (!waiting[k]) continue;
      resolve_adding(k, store, scratch);
      total.resize(store.slot_end(), 0);
      put(k, store, scratch, total);
    }
    total.resize(store.slot_end(), 0);
    for (const std::vector<uint32_t>& local : counts)
      for (size_t s = 0; s < local.size(); ++s) total[s] += local[s];
    store.set_inbound(total);
  }

 private:
  // One record's lists as slots: every entry, and each layer's span of them.
  struct Scratch {
    std::vector<Slot> slots;
    std::vector<std::span<const Slot>> layers;
  };

  // Calls f(count, the ids' bytes) for each layer of kept record k, from layer 0 up.
  template <class F>
  void for_each_layer(size_t k, F&& f) const {
    const RecordSpan& rec = recs_[records_[k]];
    const uint8_t* p = bytes_.data() + rec.lists_at;
    for (uint64_t l = 0; l < rec.layers; ++l) {
      uint64_t count;
      std::memcpy(&count, p, 8);
      f(count, p + 8);
      p += 8 + 16 * count;
    }
  }
  // Asks for the first lines of record k's lists in the file's bytes, which the floats before
  // them keep the hardware from fetching ahead.
  void prefetch_lists(size_t k) const {
    const uint8_t* p = bytes_.data() + recs_[records_[k]].lists_at;
    for (size_t at = 0; at < 256; at += 64) __builtin_prefetch(p + at);
  }
  static u128 id_at(const uint8_t* p, uint64_t i) {
    u128 id;
    std::memcpy(&id, p + 16 * i, 16);
    return id;
  }
  // The spans of the layers over scratch.slots, once it holds every entry.
  void split_layers(size_t k, Scratch& scratch) const {
    scratch.layers.clear();
    size_t at = 0;
    for_each_layer(k, [&](uint64_t count, const uint8_t*) {
      scratch.layers.emplace_back(scratch.slots.data() + at, count);
      at += count;
    });
  }

  // The slots of record k's lists into scratch; false, with scratch unfinished, when an id has
  // no slot yet.
  bool resolve(size_t k, Scratch& scratch) const {
    scratch.slots.resize(recs_[records_[k]].list_ids);
    size_t at = 0;
    bool found = true;
    for_each_layer(k, [&](uint64_t count, const uint8_t* ids) {
      uint32_t numbers[IdNumbers::kBatch];
      for (uint64_t b = 0; b < count && found; b += IdNumbers::kBatch) {
        const size_t n = std::min<uint64_t>(IdNumbers::kBatch, count - b);
        at_.numbers.find_batch(ids + 16 * b, n, numbers);
        for (size_t i = 0; i < n; ++i) {
          const Slot s = numbers[i] == IdNumbers::kNone ? kNoSlot : at_.slot[numbers[i]];
          scratch.slots[at + b + i] = s;
          found &= s != kNoSlot;
        }
      }
      at += count;
    });
    if (found) split_layers(k, scratch);
    return found;
  }

  // As resolve, giving each id without a slot a phantom one; ids dropped for want of a slot (a
  // full store) leave no entry.
  void resolve_adding(size_t k, NodeStore& store, Scratch& scratch) {
    scratch.slots.clear();
    scratch.layers.clear();
    std::vector<size_t> ends;
    for_each_layer(k, [&](uint64_t count, const uint8_t* ids) {
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t n = at_.numbers.add(id_at(ids, i));
        if (n == at_.slot.size()) at_.slot.push_back(store.phantom_slot_for(id_at(ids, i)));  // kNoSlot: a full store
        if (at_.slot[n] != kNoSlot) scratch.slots.push_back(at_.slot[n]);
      }
      ends.push_back(scratch.slots.size());
    });
    size_t begin = 0;
    for (size_t end : ends) {
      scratch.layers.emplace_back(scratch.slots.data() + begin, end - begin);
      begin = end;
    }
  }

  // Record k's lists into its node's slot (distinct slots: one writer each), each entry counted
  // in `counts`.
  void put(size_t k, NodeStore& store, const Scratch& scratch, std::vector<uint32_t>& counts) const {
    const Slot owner = at_.slot[at_.number[records_[k]]];
    store.load_lists(owner, scratch.layers);
    for (Slot x : scratch.slots) ++counts[x];
    if (violations_) note_violations(owner, scratch.layers, store);
  }

  // What validate_index would find at the node of `owner` (a live node: nodes hold the slots
  // below the first phantom's), in its order.
  void note_violations(Slot owner, std::span<const std::span<const Slot>> layers, const NodeStore& store) const {
    std::vector<std::string> found;
    if (layers.empty()) found.push_back(no_layers_text(store.id_at(owner)));
    for (size_t l = 0; l < layers.size(); ++l) {
      for (Slot x : layers[l]) {
        if (x == owner) {
          found.push_back(self_loop_text(store.id_at(owner), l));
        } else if (x >= at_.by_slot.size()) {
          found.push_back(missing_neighbor_text(store.id_at(owner), store.id_at(x), l));
        }
      }
    }
    if (found.empty()) return;
    std::lock_guard<std::mutex> g(violations_mu_);
    for (auto& text : found) violations_->emplace_back(owner, std::move(text));
  }

  ByteView bytes_;
  std::span<const RecordSpan> recs_;
  Placement& at_;
  std::vector<size_t> records_;  // the kept records with a slot, in file order
  std::vector<std::pair<Slot, std::string>>* violations_;  // guarded by violations_mu_
  mutable std::mutex violations_mu_;
};

// Builds the nodes and lists of the scanned records into the index's empty store; the texts
// validate_index would give for the nodes go to `violations`, when given, in its order.
void load_records(ByteView bytes, std::span<RecordSpan> recs, DistanceMetric metric, NodeStore& store,
                  std::vector<std::string>* violations) {
  Placement at(recs, store);
  std::vector<NodeStore::BulkNode> nodes = bulk_nodes(recs, at, metric);
  store.load_bulk(nodes);
  nodes = std::vector<NodeStore::BulkNode>();
  std::vector<std::pair<Slot, std::string>> found;
  ListLoader(bytes, recs, at, violations ? &found : nullptr).load(store);
  store.end_load();
  if (!violations) return;
  // By slot, as validate_index visits nodes; one node's texts were noted together, in order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) violations->push_back(std::move(f.second));
}

// The trailer of a version-8 file, when a byte remains. A blob that the IVF reader rejects
// costs only the IVF index (rebuilt on first use); a cut-off trailer fails the read.
Result<std::optional<IvfIndex>> read_ivf_trailer(Reader& r, uint16_t version) {
  if (version < 8 || r.remaining() == 0) return std::optional<IvfIndex>();
  const uint8_t present = QUELM_TRY(r.read_u8("ivf_present"));
  if (present != 1) return std::optional<IvfIndex>();
  const uint64_t len = QUELM_TRY(r.read_le_u64("ivf_len"));
  const ByteView data = QUELM_TRY(r.take_bytes(len, "ivf_data"));
  std::optional<IvfIndex> ivf = IvfIndex::deserialize_from_bytes(data);
  if (!ivf) log_warn("quelm::index", "Failed to deserialize IVF index data, will rebuild on first search");
  return ivf;
}

// The flush stamp after the IVF trailer (kIndexFileStampTag). A file of version 9 ends with
// it; one of version 8 may (none when the file ends at the trailer or holds something else
// after it: bytes after the trailer were ignored before stamps), older ones carry none.
Result<std::optional<uint64_t>> read_stamp(Reader& r, uint16_t version) {
  if (version < kIndexFileVersion) {
    if (version < 8 || r.remaining() != kIndexFileStampBytes) return std::optional<uint64_t>();
    const ByteView tag = QUELM_TRY(r.take_bytes(sizeof kIndexFileStampTag, "stamp tag"));
    if (!std::equal(tag.begin(), tag.end(), std::begin(kIndexFileStampTag))) return std::optional<uint64_t>();
    return std::optional<uint64_t>(QUELM_TRY(r.read_le_u64("stamp")));
  }
  if (r.remaining() != kIndexFileStampBytes) {
    return fail(invalid_data(fmt::format("the flush stamp is missing: {} bytes follow the IVF trailer, where a file "
                                         "of version {} ends with the {}-byte stamp",
                                         r.remaining(), version, kIndexFileStampBytes)));
  }
  const ByteView tag = QUELM_TRY(r.take_bytes(sizeof kIndexFileStampTag, "stamp tag"));
  if (!std::equal(tag.begin(), tag.end(), std::begin(kIndexFileStampTag))) {
    return fail(invalid_data("the flush stamp's tag is damaged"));
  }
  return std::optional<uint64_t>(QUELM_TRY(r.read_le_u64("stamp")));
}

}  // namespace

struct IndexFileScan::State {
  ByteView bytes;
  HnswConfig config;
  std::unique_ptr<CPIndex> index;  // empty, of `config`
  uint64_t max_layer = 0;
  uint8_t ep_exists = 0;
  u128 ep_id = 0;
  std::vector<index_file::RecordSpan> recs;
  std::optional<IvfIndex> ivf;
  std::optional<uint64_t> stamp;
};

IndexFileScan::IndexFileScan(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexFileScan::IndexFileScan(IndexFileScan&&) noexcept = default;
IndexFileScan& IndexFileScan::operator=(IndexFileScan&&) noexcept = default;
IndexFileScan::~IndexFileScan() = default;

Result<IndexFileScan> IndexFileScan::scan(ByteView bytes, ByteSupply* supply) {
  Reader r(bytes, supply);
  if (!r.arrive(24)) return fail(cut_short());
  if (bytes.size() < 24) return fail(invalid_data("Index file too small"));
  const uint16_t version = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  QUELM_TRY(check_magic_and_version(bytes, version));
  auto st = std::make_unique<State>();
  st->bytes = bytes;
  r.seek(16);
  st->max_layer = QUELM_TRY(r.read_le_u64("max_layer"));
  st->config = QUELM_TRY(read_config(r, version));
  st->config.auto_tune = 0;
  // A configuration no caller could give (m 0, ml 1e30 or NaN) is damage: such an index
  // searches badly or exhausts memory on its next add.
  auto made = CPIndex::init(st->config, IndexBackend::in_memory());
  if (!made) return fail(invalid_data("config out of bounds: " + made.error().message()));
  st->index = std::move(*made);

  st->ep_exists = QUELM_TRY(r.read_u8("ep_exists"));
  st->ep_id = QUELM_TRY(r.read_le_u128("ep_id"));
  const uint64_t node_count = QUELM_TRY(r.read_le_u64("node_count"));
  if (node_count > r.remaining() / kMinNodeRecord) {
    return fail(invalid_data(fmt::format("node_count ({}) exceeds plausible limit for {} remaining bytes",
                                         node_count, r.remaining())));
  }
  st->recs.reserve(node_count);
  for (uint64_t i = 0; i < node_count; ++i) {
    r.prefetch_ahead(kScanAhead);
    st->recs.push_back(QUELM_TRY(scan_record(r, version)));
  }
  st->ivf = QUELM_TRY(read_ivf_trailer(r, version));
  st->stamp = QUELM_TRY(read_stamp(r, version));
  return IndexFileScan(std::move(st));
}

std::unique_ptr<CPIndex> IndexFileScan::build(std::vector<std::string>* violations) && {
  State& st = *state_;
  std::unique_ptr<CPIndex> index = std::move(st.index);
  load_records(st.bytes, st.recs, st.config.metric, index->store_for_load(), violations);
  if (st.ep_exists == 1) index->set_entry_point(st.ep_id);
  if (auto ep = index->entry_point(); violations && ep && !index->contains_node(*ep))
    violations->push_back(missing_entry_point_text(*ep));
  index->set_max_layer(st.max_layer);
  index->set_total_nodes(index->node_count());
  // Nodes saved before they were linked wait for their links again (cp_index.h).
  index->adopt_deferred();
  if (st.ivf) index->load_ivf(std::move(*st.ivf));
  if (st.stamp) {
    index->set_file_stamp(*st.stamp);
  } else {
    index->set_file_stamp_absent();
  }
  state_.reset();
  return index;
}

Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(ByteView bytes) { return deserialize_from_bytes(bytes, nullptr); }

Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(ByteView bytes, std::vector<std::string>* violations) {
  IndexFileScan scanned = QUELM_TRY(IndexFileScan::scan(bytes, nullptr));
  return std::move(scanned).build(violations);
}

uint64_t index_file_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<Bytes> serialize_to_bytes(const CPIndex& index, std::optional<uint64_t> saved_at_ms, uint64_t reserve) {
  Bytes out;
  out.reserve(std::max<uint64_t>(128 + 256 * index.node_count(), reserve));
  BytesSink sink(out);
  QUELM_TRY(index_file::Writer<BytesSink>(sink).write(index, saved_at_ms.value_or(index_file_clock_ms())));
  return out;
}

}  // namespace quelm
