// StorageEngine::run_quantization_maintenance: index entries of nodes not read for long are
// held as 8-bit codes, quantised entries read often get their floats back. Only the index entry
// changes; the node's record in the store keeps its floats.
//
// A candidate is read (its index offset first, then the node) without the insert lock, and
// converted under it only when the index still points at the offset read and the record there
// still holds the vector read: a write of the node in between moved it, and its new entry must
// not be replaced by a form of the old vector. The offset alone does not tell: a layout
// compaction renumbers the records, and may put the node's newer record where the one read lay.
#include "storage/engine/insert_lock.h"
#include "storage/engine/quantization_forms.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "model/metrics.h"
#include "storage/engine/log_targets.h"
#include "storage/engine/partition_writes.h"
#include "storage/engine/record_locator.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_record.h"

namespace quelm {

std::optional<vec::Sq8> sq8_form(std::span<const float> values) {
  float largest = 0.0f;
  for (float v : values) {
    if (!std::isfinite(v)) return std::nullopt;
    largest = std::max(largest, std::fabs(v));
  }
  vec::Sq8 out;
  out.scale = largest < kEps ? 1.0f : largest;
  const float factor = 127.0f / out.scale;
  out.data.reserve(values.size());
  for (float v : values) out.data.push_back(int8_t(std::clamp(std::round(v * factor), -127.0f, 127.0f)));
  return out;
}

vec::Full full_form(const vec::Sq8& codes) {
  vec::Full out;
  const float step = codes.scale / 127.0f;
  out.values.reserve(codes.data.size());
  for (int8_t q : codes.data) out.values.push_back(float(q) * step);
  return out;
}

namespace {

struct Candidate {
  u128 id = 0;
  QuantConversion conversion{};
};

// The index entry a candidate gets from its stored node: codes of a Full vector to quantise;
// to promote, the stored floats themselves (the store keeps them: quantising never rewrote the
// record), else the floats of stored codes. Nothing for a vector of another kind.
std::optional<VectorRepresentations> converted_form(const VectorRepresentations& stored,
                                                    QuantConversion conversion) {
  if (conversion == QuantConversion::Quantize) {
    const auto* floats = stored.get_if<vec::Full>();
    if (floats == nullptr) return std::nullopt;
    std::optional<vec::Sq8> codes = sq8_form(floats->values);
    if (!codes) return std::nullopt;
    // Values all below kEps take the scale 1.0 and may all round to 0: such codes would stand
    // for the zero vector (no direction at all), so the node keeps its floats.
    const auto& q = codes->data;
    const auto& x = floats->values;
    const bool lost = std::all_of(q.begin(), q.end(), [](int8_t c) { return c == 0; }) &&
                      std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
    if (lost) return std::nullopt;
    return VectorRepresentations(std::move(*codes));
  }
  if (const auto* floats = stored.get_if<vec::Full>()) return VectorRepresentations(*floats);
  if (const auto* codes = stored.get_if<vec::Sq8>()) return VectorRepresentations(full_form(*codes));
  return std::nullopt;
}

// Whether the record at index offset `offset` is one `read` could have come from: the node's
// live record, with its vector (as a read gives it) and its bit set. A record the index
// points at is never rewritten in place, but a layout compaction may move a newer record of
// the node to where an older one lay; the read is then of the older one, and so stale.
bool record_holds(VstoreSegments& segments, const IndexPort& index, uint64_t offset,
                  const UnifiedNode& read) {
  const Result<std::optional<SharedRecord>> located = locate_record_shared(segments, index, read.id, offset);
  if (!located || !*located) return false;
  const SharedRecord& record = **located;
  const DiskNodeHeader& h = record.header;
  if (record.index_offset != offset || h.is_deleted()) return false;
  const std::vector<uint64_t> words = h.bitset_word1 == 0
                                          ? std::vector<uint64_t>{h.bitset_word0}
                                          : std::vector<uint64_t>{h.bitset_word0, h.bitset_word1};
  if (words != read.bitset.words) return false;
  std::optional<VectorRepresentations> vector = read_header_vector(record.segment.file(), h);
  if (!vector) return false;
  *vector = StorageEngine::rescue_legacy_vector(index, read.id, h.vector_kind(), std::move(*vector));
  return *vector == read.vector;
}

}  // namespace

// Entries not read for more than the governor's cold threshold of runs are quantised, quantised
// ones read at least its hot threshold of times are restored. Advances the governor's tick first
// (also when it is disabled). A candidate written since it was looked at is left alone.
Result<QuantizationOutcome> StorageEngine::run_quantization_maintenance() {
  if (read_only_) return fail(read_only_error());
  return quantization_pass();
}

// The pass of run_quantization_maintenance (and of a flush, after its hold): it takes the insert
// lock once per candidate, so it must not run under it.
Result<QuantizationOutcome> StorageEngine::quantization_pass() {
  QuantizationGovernor& governor = *quantization_governor_;
  const uint64_t now = governor.advance_tick();
  QuantizationOutcome out;
  if (!governor.enabled()) return out;

  const std::shared_ptr<IndexPort> index = index_.load();
  std::vector<Candidate> candidates;
  governor.scan([&](NodeId id, const AccessEntry& entry) {
    const std::optional<bool> sq8 = index->is_sq8_vector(id);
    if (!sq8) return;
    if (!*sq8) {
      const uint64_t idle = entry.last_access_tick > now ? 0 : now - entry.last_access_tick;
      if (idle > governor.cold_threshold()) candidates.push_back({id, QuantConversion::Quantize});
    } else if (entry.access_count >= governor.hot_threshold()) {
      candidates.push_back({id, QuantConversion::Promote});
    }
  });
  out.candidates = candidates.size();

  for (const Candidate& c : candidates) {
    if (!QUELM_TRY(convert_candidate(c.id, c.conversion))) continue;
    if (c.conversion == QuantConversion::Quantize) {
      metrics::add(metrics::QUANTIZED_NODES_TOTAL, 1);
      metrics::add(metrics::CURRENT_QUANTIZED_NODES, 1);
      ++out.quantized;
    } else {
      metrics::add(metrics::PROMOTED_NODES_TOTAL, 1);
      metrics::subtract(metrics::CURRENT_QUANTIZED_NODES, 1);
      ++out.promoted;
    }
  }
  return out;
}

// One candidate converted: the form built from what `get` read, applied under the insert lock
// only while the index still points where it did when the node was read, at the record read.
Result<bool> StorageEngine::convert_candidate(u128 id, QuantConversion conversion) {
  std::optional<QuantCandidateRead> read = read_quant_candidate(id, conversion);
  if (!read) return false;
  return install_quant_candidate(std::move(*read));
}

std::optional<StorageEngine::QuantCandidateRead> StorageEngine::read_quant_candidate(u128 id,
                                                                                     QuantConversion conversion) {
  const std::optional<uint64_t> offset = index_.load()->storage_offset_of(id);
  if (!offset) return std::nullopt;
  // Read straight from the store: a read through get would count as an access of the node.
  Result<std::optional<UnifiedNode>> node = read_stored(id, probes_.wall_clock_ms());
  if (!node || !*node) return std::nullopt;
  std::optional<VectorRepresentations> form = converted_form((*node)->vector, conversion);
  if (!form) return std::nullopt;
  return QuantCandidateRead{id, *offset, std::move(**node), std::move(*form)};
}

Result<bool> StorageEngine::install_quant_candidate(QuantCandidateRead read) {
  InsertLock lock = QUELM_TRY(lock_insert("acquire insert_lock in quantization maintenance"));
  // Loaded under the lock: a rebuild may have swapped the index since the candidates were found.
  const std::shared_ptr<IndexPort> index = index_.load();
  // Written (or removed) since it was read, also when a compaction brought the offset back.
  if (index->storage_offset_of(read.id) != read.offset) return false;
  if (!record_holds(*segments_, *index, read.offset, read.node)) return false;
  // Another form of the stored vector, of its length: whatever that length, it stays indexed.
  QUELM_TRY(add_stored_node(*index, read.id, read.node.bitset, std::move(read.form), read.offset, std::nullopt));
  quantization_governor_->reset(read.id);
  return true;
}

}  // namespace quelm
