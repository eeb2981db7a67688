#include "index/index_file.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>
#include <fmt/format.h>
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

Result<VectorRepresentations> read_floats(Reader& r, uint64_t len, uint16_t version) {
  if (len >= (uint64_t{1} << 62)) return fail(invalid_data("vec_len overflow (f32)"));
  // The fill is skipped unexamined; running past the end is caught by the read below.
  if (version >= 4) r.seek(std::min<size_t>((r.pos() + 3) & ~size_t{3}, r.pos() + r.remaining()));
  ByteView raw = QUELM_TRY(r.take_bytes(4 * len, "f32 vec"));
  std::vector<float> v(len);
  if (len) std::memcpy(v.data(), raw.data(), raw.size());
  return VectorRepresentations::full(std::move(v));
}

Result<VectorRepresentations> read_vector(Reader& r, uint8_t type, uint64_t len, uint16_t version) {
  // A vec_type outside the table has no vector and no data; a None type ignores its length.
  const std::optional<VectorRepresentations::Kind> tag = tag_of_file_vec_type(type);
  switch (tag.value_or(VectorRepresentations::kNone)) {
    case VectorRepresentations::kFull:
    case VectorRepresentations::kMmapFull:
      return read_floats(r, len, version);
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

// Appends a node's lists to `lists`, as flat ids with per-layer ends: what they cost in memory
// is what they cost in the file (8 bytes a layer, 16 an id).
Status read_layers(Reader& r, u128 owner, CPIndex::FlatLists& lists) {
  uint64_t layer_count = QUELM_TRY(r.read_le_u64("layer_count"));
  if (layer_count > r.remaining() / 8) {
    return fail(invalid_data(fmt::format("layer_count ({}) exceeds remaining data", layer_count)));
  }
  for (uint64_t l = 0; l < layer_count; ++l) {
    uint64_t count = QUELM_TRY(r.read_le_u64("neighbor_count"));
    if (count >= (uint64_t{1} << 60)) return fail(invalid_data("neighbor_count overflow"));
    if (count * 16 > r.remaining()) return fail(truncated("neighbor ids"));
    ByteView raw = QUELM_TRY(r.take_bytes(count * 16, "neighbor ids"));
    const size_t at = lists.ids.size();
    lists.ids.resize(at + count);
    if (count) std::memcpy(lists.ids.data() + at, raw.data(), raw.size());
    lists.layer_end.push_back(lists.ids.size());
  }
  lists.owners.push_back(owner);
  lists.first_layer.push_back(lists.layer_end.size());
  return ok();
}

Result<HnswNode> read_node(Reader& r, uint16_t version, DistanceMetric metric, CPIndex::FlatLists& lists) {
  HnswNode n;
  n.id = QUELM_TRY(r.read_le_u128("node id"));
  auto bits = QUELM_TRY(FilterBitset::from_bytes(r.rest()));
  r.seek(r.pos() + bits.second);
  n.bitset = std::move(bits.first);
  n.storage_offset = QUELM_TRY(r.read_le_u64("storage_offset"));
  uint8_t type = QUELM_TRY(r.read_u8("vec_type"));
  uint64_t len = QUELM_TRY(r.read_le_u64("vec_len"));
  n.vector = QUELM_TRY(read_vector(r, type, len, version));
  QUELM_TRY(read_layers(r, n.id, lists));
  const CachedNorms norms = n.vector.kind() == VectorRepresentations::kFull && metric != DistanceMetric::SparseDot
                                ? cached_norms_for_metric(n.vector, metric)
                                : CachedNorms{};
  n.inv_norm = norms.inv_norm;
  n.norm_sq = norms.norm_sq;
  return n;
}

// Puts read nodes into the index: those whose floats go into their block at once, the others
// (kept meanwhile) after them, so that the blocks with room for floats are not spent on nodes
// that a file names in a few bytes. A node id stored twice (only a damaged file does that)
// keeps the node of its last record.
class NodeLoader {
 public:
  explicit NodeLoader(CPIndex& index) : index_(index) {}

  void add(uint64_t record, HnswNode node) {
    if (index_.fits_block(node.vector)) {
      put(record, std::move(node));
    } else {
      later_.emplace_back(record, std::move(node));
    }
  }
  void finish() {
    for (auto& [record, node] : later_) {
      const auto s = index_.node_store().slot_of(node.id);
      if (s && *s < record_of_.size() && record_of_[*s] > record) continue;  // a later record won
      put(record, std::move(node));
    }
    later_.clear();
  }

 private:
  void put(uint64_t record, HnswNode node) {
    const u128 id = node.id;
    const std::optional<Slot> s = index_.load_node(id, std::move(node));
    if (!s) return;
    if (*s >= record_of_.size()) record_of_.resize(size_t{*s} + 1, 0);
    record_of_[*s] = record;
  }

  CPIndex& index_;
  std::vector<std::pair<uint64_t, HnswNode>> later_;
  std::vector<uint64_t> record_of_;  // by slot: the record whose node it holds
};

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

  auto index = CPIndex::init(config, IndexBackend::in_memory());
  CPIndex::FlatLists lists;
  lists.owners.reserve(node_count);
  lists.first_layer.reserve(node_count + 1);
  NodeLoader nodes(*index);
  for (uint64_t i = 0; i < node_count; ++i) nodes.add(i, QUELM_TRY(read_node(r, version, config.metric, lists)));
  std::optional<IvfIndex> ivf = QUELM_TRY(read_ivf_trailer(r, version));

  nodes.finish();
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
