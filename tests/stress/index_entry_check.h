// The stress targets' check of one index entry at rest: the entry must hold the node's current
// vector (its floats, or the 8-bit codes quantisation maintenance made of them) and point at the
// node's newest live record in the vector store. A mismatch is described with what it takes to
// tell a stale entry from a misplaced one: the form the index holds and which version of the
// node it stands for, the node's version, and the index offset beside the offset of the node's
// newest live record in segment 0 and what the record at the index offset holds.
//
// Thread-safety: for a check at rest (nothing writing); it takes segment 0's lock shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/id128.h"
#include "index/index_port.h"
#include "storage/engine/quantization_forms.h"
#include "storage/engine/storage_engine.h"
#include "storage/vstore/node_record.h"
#include "testing/engine_internals.h"

namespace quelm::stress {

inline const char* vector_form_name(const VectorRepresentations& v) {
  switch (v.kind()) {
    case VectorRepresentations::kBinary: return "Binary";
    case VectorRepresentations::kTurbo: return "Turbo";
    case VectorRepresentations::kSq8: return "Sq8";
    case VectorRepresentations::kFull: return "Full";
    case VectorRepresentations::kMmapFull: return "MmapFull";
    case VectorRepresentations::kNone: return "None";
  }
  return "?";
}

// Whether `held` is `floats` or their codes.
inline bool holds_vector(const VectorRepresentations& held, const std::vector<float>& floats) {
  if (held.to_f32() == floats) return true;
  const std::optional<vec::Sq8> codes = sq8_form(floats);
  return codes && held == VectorRepresentations(*codes);
}

// The floats of version `version` of a node.
using VersionVector = std::function<std::vector<float>(uint64_t version)>;

// The offset of every node's newest live record in segment 0, by one walk of its records.
inline std::unordered_map<u128, uint64_t, KeyedU128Hash> newest_live_records(const StorageEngine& engine) {
  std::unordered_map<u128, uint64_t, KeyedU128Hash> newest;
  const SegmentReadGuard seg0 = testing::EngineInternals::segments(engine).read(0);
  for_each_record(seg0.file(), [&](const StoredRecord& r) {
    if (!r.header.is_deleted()) newest[r.header.id] = r.offset;
  });
  return newest;
}

// Empty when the index's entry of `id` holds `vector_of(version)` (or its codes) and points at
// the node's newest live record of segment 0 (`newest`, of newest_live_records); else a line
// saying what it holds and where.
inline std::string index_entry_mismatch(const StorageEngine& engine, const IndexPort& index,
                                        const std::unordered_map<u128, uint64_t, KeyedU128Hash>& newest, u128 id,
                                        uint64_t version, const VersionVector& vector_of) {
  const std::optional<VectorRepresentations> held = index.stored_vector(id);
  const std::optional<uint64_t> offset = index.storage_offset_of(id);
  const auto record = newest.find(id);
  const bool entry_right = held && holds_vector(*held, vector_of(version));
  const bool place_right = offset && record != newest.end() && segment_of(*offset) == 0 &&
                           record_offset_of(*offset) == record->second;
  if (entry_right && place_right) return {};
  std::optional<std::vector<float>> at;  // the floats of the node's live record at the index offset
  if (offset && segment_of(*offset) == 0) {
    const SegmentReadGuard seg0 = testing::EngineInternals::segments(engine).read(0);
    if (const std::optional<StoredRecord> r = read_record(seg0.file(), record_offset_of(*offset));
        r && r->header.id == id && !r->header.is_deleted()) {
      at = decode_record_vector(*r).to_f32();
    }
  }
  // The version a vector is, searched from the current one down.
  auto which = [&](auto&& matches) {
    for (uint64_t v = version + 1; v-- > 0;)
      if (matches(vector_of(v))) return "version " + std::to_string(v);
    return std::string("no version");
  };
  std::string line = "the index holds another vector for " + u128_to_string(id) + ": node version " +
                     std::to_string(version) + ", held " +
                     (held ? std::string(vector_form_name(*held)) + " of " +
                                 which([&](const std::vector<float>& v) { return holds_vector(*held, v); })
                           : std::string("nothing"));
  line += "; index offset " + (offset ? std::to_string(*offset) : std::string("none")) +
          ", the node's newest live record at " +
          (record != newest.end() ? std::to_string(record->second) : std::string("none")) +
          ", the record at the index offset holds " +
          (at ? which([&](const std::vector<float>& v) { return *at == v; }) : std::string("no live record of the node"));
  return line;
}

}  // namespace quelm::stress
