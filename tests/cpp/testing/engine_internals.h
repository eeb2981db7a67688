// EngineInternals: the tests' reach into a storage engine's parts, which the engine keeps to
// its own files. Tests, stress targets and benchmarks use it to seed or inspect what the
// engine holds (the raw backend, the caches, the segments, the scalar and edge indexes, the
// insert lock, the log, the transaction buffer, the governors) where no operation shows it;
// code under src/ never does.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/engine/storage_engine.h"

namespace quelm::testing {

struct EngineInternals {
  // The members whose preconditions only the engine's own code meets, for tests that set them
  // up by hand (each one's definition in the engine's .cc files says what it needs).
  static Result<ReplayOutcome> recover_state(StorageBackend& backend, IndexPort& index, VstoreSegments& segments,
                                             const std::filesystem::path& data_dir, const Config& config,
                                             bool read_only, const std::shared_ptr<FileOps>& file_ops) {
    return StorageEngine::recover_state(backend, index, segments, data_dir, config, read_only, false, file_ops);
  }
  static Result<bool> replay_write_node(VstoreSegments& segments, IndexPort& index, StorageBackend& backend, u128 id,
                                        const UnifiedNode& node) {
    return StorageEngine::replay_write_node(segments, index, backend, id, node);
  }
  static Status save_vector_index(StorageEngine& engine) { return engine.save_vector_index(); }
  static Result<EvictionOutcome> evict_cold_nodes_inner(StorageEngine& engine, double fraction, EvictionReason reason,
                                                        bool insert_lock_held) {
    return engine.evict_cold_nodes_inner(fraction, reason, insert_lock_held);
  }
  // The backend itself: writes to every partition, the node write road's included. The engine
  // cannot know what a test writes there, so a session that reached it never leaves the
  // clean-close mark (storage/engine/clean_close.h).
  static StorageBackend& backend(const StorageEngine& engine) {
    engine.derived_index_ledger().note_behind("a test reached the raw backend");
    return engine.backend();
  }
  static CacheLayer& cache(const StorageEngine& engine) { return engine.cache(); }
  static VstoreSegments& segments(const StorageEngine& engine) { return engine.segments(); }
  static ScalarIndex& scalar_index(const StorageEngine& engine) { return engine.scalar_index(); }
  static std::timed_mutex& insert_lock(const StorageEngine& engine) { return engine.insert_lock(); }
  // Twice the engine's own holds of the insert lock so far (odd while one is held).
  static uint64_t insert_lock_holds(const StorageEngine& engine) { return engine.insert_lock_holds_.load(); }
  // Absent for a read-only engine and for one kept in memory.
  static ShardedWal* wal(const StorageEngine& engine) { return engine.wal(); }
  static TxnManager& txn(const StorageEngine& engine) { return engine.txn(); }
  static PendingIndexQueue& pending_index_ops(const StorageEngine& engine) {
    return engine.pending_index_ops();
  }
  static MemoryGovernor& memory_governor(const StorageEngine& engine) { return engine.memory_governor(); }
  static QuantizationGovernor& quantization_governor(const StorageEngine& engine) {
    return engine.quantization_governor();
  }
  static EdgeIndex& edge_index(const StorageEngine& engine) { return engine.edge_index(); }
  // The two halves of one quantisation conversion, for a test that changes the node between
  // the read and the install.
  using QuantCandidateRead = StorageEngine::QuantCandidateRead;
  static std::optional<QuantCandidateRead> read_quant_candidate(StorageEngine& engine, u128 id,
                                                                QuantConversion conversion) {
    return engine.read_quant_candidate(id, conversion);
  }
  static Result<bool> install_quant_candidate(StorageEngine& engine, QuantCandidateRead read) {
    return engine.install_quant_candidate(std::move(read));
  }
  static const SegmentRegistry& segment_registry(const StorageEngine& engine) {
    return engine.segment_registry();
  }
  // The graph calls' adjacency as a build from the store finds it now (the engine builds one
  // whole when the one it keeps cannot be brought forward).
  static Result<std::shared_ptr<const AdjacencySnapshot>> build_adjacency(const StorageEngine& engine) {
    return engine.build_adjacency(*engine.index());
  }
  // Replaces the index whole, as a rebuild does; readers of the old one finish with it.
  static void swap_index(StorageEngine& engine, std::shared_ptr<IndexPort> fresh) {
    engine.swap_index(std::move(fresh));
  }
};

}  // namespace quelm::testing
