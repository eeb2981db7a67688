#include "index/index_file.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>
#include <fmt/format.h>
#include <tbb/parallel_pipeline.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/log.h"
#include "index/cp_index.h"
#include "index/index_file_writer.h"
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

// Records a task of the reader builds at once, and how many such batches exist at a time.
constexpr size_t kRecordsPerBatch = 1024;
constexpr size_t kBatchesInFlight = 16;

// The smallest node record: id 16, empty bitset 4, offset 8, type 1, length 8, layer count 8.
constexpr uint64_t kMinNodeRecord = 45;
constexpr uint64_t kDefaultFlatThreshold = 10000;

// Reads fields at a moving position; every read is bounded by the bytes that remain.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }
  void seek(size_t p) { pos_ = p; }
  ByteView rest() const { return b_.subspan(pos_); }

  Result<ByteView> take_bytes(uint64_t n, std::string_view label) {
    if (n > remaining()) return fail(truncated(label));
    ByteView out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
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
  size_t pos_ = 0;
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

// A node record as the scan finds it: every count and length checked, the floats and the lists
// left in the file's bytes for the build.
struct RecordSpan {
  u128 id = 0;
  FilterBitset bitset;
  uint64_t storage_offset = 0;
  VectorRepresentations vector;  // any form but floats
  const uint8_t* floats = nullptr;  // a float vector's floats in the file, when `float_len` is set
  uint64_t float_len = 0;
  bool has_floats = false;
  size_t lists_at = 0;  // offset of the first layer's neighbour count
  uint64_t layers = 0;
  uint64_t list_ids = 0;  // ids in all its lists
};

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
  auto bits = QUELM_TRY(FilterBitset::from_bytes(r.rest()));
  r.seek(r.pos() + bits.second);
  rec.bitset = std::move(bits.first);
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

// The node of a scanned record (its bitset and any vector but floats moved out of it).
HnswNode build_node(RecordSpan& rec, DistanceMetric metric) {
  HnswNode n;
  n.id = rec.id;
  n.bitset = std::move(rec.bitset);
  n.storage_offset = rec.storage_offset;
  if (rec.has_floats) {
    std::vector<float> v(rec.float_len);
    if (rec.float_len) std::memcpy(v.data(), rec.floats, 4 * rec.float_len);
    n.vector = VectorRepresentations::full(std::move(v));
  } else {
    n.vector = std::move(rec.vector);
  }
  const CachedNorms norms = n.vector.kind() == VectorRepresentations::kFull && metric != DistanceMetric::SparseDot
                                ? cached_norms_for_metric(n.vector, metric)
                                : CachedNorms{};
  n.inv_norm = norms.inv_norm;
  n.norm_sq = norms.norm_sq;
  return n;
}

// Where each record's lists go in the flat lists: its first layer and its first id.
struct ListPlace {
  uint64_t layer = 0;
  uint64_t id = 0;
};

// Sizes `lists` for every record and returns where each record's lists go.
std::vector<ListPlace> place_lists(std::span<const RecordSpan> recs, CPIndex::FlatLists& lists) {
  std::vector<ListPlace> at(recs.size());
  ListPlace next;
  lists.owners.resize(recs.size());
  lists.first_layer.resize(recs.size() + 1);
  for (size_t i = 0; i < recs.size(); ++i) {
    at[i] = next;
    lists.owners[i] = recs[i].id;
    lists.first_layer[i] = next.layer;
    next.layer += recs[i].layers;
    next.id += recs[i].list_ids;
  }
  lists.first_layer[recs.size()] = next.layer;
  lists.layer_end.resize(next.layer);
  lists.ids.resize(next.id);
  return at;
}

// Copies a scanned record's lists out of the file into their place.
void fill_lists(ByteView bytes, const RecordSpan& rec, ListPlace at, CPIndex::FlatLists& lists) {
  const uint8_t* p = bytes.data() + rec.lists_at;
  for (uint64_t l = 0; l < rec.layers; ++l) {
    uint64_t count;
    std::memcpy(&count, p, 8);
    if (count) std::memcpy(lists.ids.data() + at.id, p + 8, 16 * count);
    p += 8 + 16 * count;
    at.id += count;
    lists.layer_end[at.layer + l] = at.id;
  }
}

// Puts read nodes into the index: those whose floats go into their block at once, the others
// (kept meanwhile) after them, so that the blocks with room for floats are not spent on nodes
// that a file names in a few bytes. A node id stored twice (only a damaged file does that)
// keeps the node of its last record.
class NodeLoader {
 public:
  explicit NodeLoader(CPIndex& index) : index_(index) {}

  // The nodes of records first, first + 1, ...
  void add(uint64_t first, std::span<HnswNode> nodes) {
    fitting_.clear();
    records_.clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (index_.fits_block(nodes[i].vector)) {
        fitting_.push_back(std::move(nodes[i]));
        records_.push_back(first + i);
      } else {
        later_.emplace_back(first + i, std::move(nodes[i]));
      }
    }
    const std::vector<Slot> slots = index_.load_nodes(fitting_);
    for (size_t i = 0; i < slots.size(); ++i) note(slots[i], records_[i]);
  }
  void finish() {
    for (auto& [record, node] : later_) {
      const auto s = index_.node_store().slot_of(node.id);
      if (s && *s < record_of_.size() && record_of_[*s] > record) continue;  // a later record won
      const u128 id = node.id;
      note(index_.load_node(id, std::move(node)).value_or(kNoSlot), record);
    }
    later_.clear();
  }

 private:
  void note(Slot s, uint64_t record) {
    if (s == kNoSlot) return;
    if (s >= record_of_.size()) record_of_.resize(size_t{s} + 1, 0);
    record_of_[s] = record;
  }

  CPIndex& index_;
  std::vector<HnswNode> fitting_;
  std::vector<uint64_t> records_;  // of fitting_
  std::vector<std::pair<uint64_t, HnswNode>> later_;
  std::vector<uint64_t> record_of_;  // by slot: the record whose node it holds
};

// Builds the nodes of the scanned records on the TBB pool, a batch per task (which also copies
// the batch's lists into `lists`), and puts them into the index in file order.
void load_records(ByteView bytes, std::span<RecordSpan> recs, DistanceMetric metric, CPIndex& index,
                  CPIndex::FlatLists& lists) {
  const std::vector<ListPlace> places = place_lists(recs, lists);
  NodeLoader loader(index);
  const size_t batches = (recs.size() + kRecordsPerBatch - 1) / kRecordsPerBatch;
  size_t next = 0;
  struct Batch {
    size_t first = 0;
    std::vector<HnswNode> nodes;
  };
  tbb::parallel_pipeline(
      kBatchesInFlight,
      tbb::make_filter<void, Batch*>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> Batch* {
                                       if (next == batches) {
                                         fc.stop();
                                         return nullptr;
                                       }
                                       return new Batch{kRecordsPerBatch * next++, {}};
                                     }) &
          tbb::make_filter<Batch*, Batch*>(tbb::filter_mode::parallel,
                                           [&](Batch* b) {
                                             const size_t end = std::min(recs.size(), b->first + kRecordsPerBatch);
                                             b->nodes.reserve(end - b->first);
                                             for (size_t i = b->first; i < end; ++i) {
                                               b->nodes.push_back(build_node(recs[i], metric));
                                               fill_lists(bytes, recs[i], places[i], lists);
                                             }
                                             return b;
                                           }) &
          tbb::make_filter<Batch*, void>(tbb::filter_mode::serial_in_order, [&](Batch* b) {
            std::unique_ptr<Batch> owned(b);
            loader.add(b->first, b->nodes);
          }));
  loader.finish();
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

}  // namespace

Result<std::unique_ptr<CPIndex>> deserialize_from_bytes(ByteView bytes) {
  if (bytes.size() < 24) return fail(invalid_data("Index file too small"));
  const uint16_t version = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  QUELM_TRY(check_magic_and_version(bytes, version));
  Reader r(bytes);
  r.seek(16);
  const uint64_t max_layer = QUELM_TRY(r.read_le_u64("max_layer"));
  HnswConfig config = QUELM_TRY(read_config(r, version));
  config.auto_tune = 0;
  // A configuration no caller could give (m 0, ml 1e30 or NaN) is damage: such an index
  // searches badly or exhausts memory on its next add.
  if (auto checked = check_hnsw_config(config); !checked) {
    return fail(invalid_data("config out of bounds: " + checked.error().message()));
  }

  const uint8_t ep_exists = QUELM_TRY(r.read_u8("ep_exists"));
  const u128 ep_id = QUELM_TRY(r.read_le_u128("ep_id"));
  const uint64_t node_count = QUELM_TRY(r.read_le_u64("node_count"));
  if (node_count > r.remaining() / kMinNodeRecord) {
    return fail(invalid_data(fmt::format("node_count ({}) exceeds plausible limit for {} remaining bytes",
                                         node_count, r.remaining())));
  }

  std::vector<RecordSpan> recs;
  recs.reserve(node_count);
  for (uint64_t i = 0; i < node_count; ++i) recs.push_back(QUELM_TRY(scan_record(r, version)));
  std::optional<IvfIndex> ivf = QUELM_TRY(read_ivf_trailer(r, version));

  auto index = CPIndex::init(config, IndexBackend::in_memory());
  CPIndex::FlatLists lists;
  load_records(bytes, recs, config.metric, *index, lists);
  index->load_lists(lists);
  if (ep_exists == 1) index->set_entry_point(ep_id);
  index->set_max_layer(max_layer);
  index->set_total_nodes(index->node_count());
  if (ivf) index->load_ivf(std::move(*ivf));
  return index;
}

uint64_t index_file_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<Bytes> serialize_to_bytes(const CPIndex& index, std::optional<uint64_t> saved_at_ms) {
  Bytes out;
  out.reserve(128 + 256 * index.node_count());
  BytesSink sink(out);
  QUELM_TRY(index_file::Writer<BytesSink>(sink).write(index, saved_at_ms.value_or(index_file_clock_ms())));
  return out;
}

}  // namespace quelm
