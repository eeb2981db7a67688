// Merge compaction: a Merge choice carried out (compaction_worker.h). The preparation (finding
// the inputs, opening their scanners and the writer) runs under the compaction-state mutex;
// then the inputs are hidden and the mutex released while the merge reads its inputs through
// the compaction stream and writes the new tables; the mutex is taken again to install.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "base/log.h"
#include "store/lsm/compaction_filter.h"
#include "store/lsm/compaction_flavour.h"
#include "store/lsm/compaction_stream.h"
#include "store/lsm/compaction_worker.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/run_reader.h"

namespace quelm::store::compaction {

namespace {

using MergeStream = CompactionStream<Merger<ForwardSource>>;
using Readers = std::vector<std::unique_ptr<ForwardSource>>;

std::string path_in(const lsm::Config& c, std::string_view sub) {
  return (std::filesystem::path(c.path) / sub).string();
}

void show_inputs(const Options& o, const Input& input) {
  const std::lock_guard lock(o.compaction_state->mu);
  o.compaction_state->state.hidden_set.show(input.table_ids);
}

// One reader per run holding inputs: a run scanner from its first input table to its last.
// None (logged) when some run's inputs leave out a table between them.
StoreResult<std::optional<Readers>> open_readers(const Version& version, const std::set<uint64_t>& ids) {
  Readers readers;
  size_t covered = 0;
  for (const LevelPtr& level : version.levels()) {
    for (const RunPtr& run : level->runs()) {
      const std::vector<TablePtr>& tables = run->tables();
      size_t first = tables.size();
      size_t last = 0;
      for (size_t i = 0; i < tables.size(); ++i) {
        if (!ids.contains(tables[i]->id())) continue;
        first = std::min(first, i);
        last = i;
      }
      if (first == tables.size()) continue;
      readers.push_back(std::make_unique<RunScanner>(QUELM_TRY(RunScanner::create(run, first, last))));
      covered += last - first + 1;
    }
  }
  if (covered != ids.size()) {
    log_warn(kWorkerTarget, "Compaction task tried to compact tables that do not exist, declining to run it");
    return std::optional<Readers>();
  }
  return std::optional<Readers>(std::move(readers));
}

// The table writer of a merge: the filter of the destination level, every other setting of the
// canonical level.
StoreResult<table::MultiWriter> merge_writer(const Options& o, const Input& input, const Version& version,
                                             const std::string& folder) {
  const lsm::Config& c = *o.config;
  const size_t l = input.canonical_level;
  const size_t d = input.dest_level;
  table::MultiWriter w =
      QUELM_TRY(table::MultiWriter::create(folder, o.table_id_generator, input.target_size, uint8_t(d), c.file_ops));
  QUELM_TRY(w.use_data_block_size(c.data_block_size_policy.get(l)));
  w.use_data_block_restart_interval(c.data_block_restart_interval_policy.get(l));
  w.use_index_block_restart_interval(c.index_block_restart_interval_policy.get(l));
  w.use_data_block_compression(c.data_block_compression_policy.get(l));
  w.use_index_block_compression(c.index_block_compression_policy.get(l));
  w.use_data_block_hash_ratio(c.data_block_hash_ratio_policy.get(l));
  if (c.index_block_partitioning_policy.get(l)) w.use_partitioned_index();
  if (c.filter_block_partitioning_policy.get(l)) w.use_partitioned_filter();
  const bool last_level = d + 1 == version.level_count();
  QUELM_TRY(w.use_bloom_policy(last_level && c.expect_point_read_hits ? lsm::FilterPolicyEntry::none().bloom_policy()
                                                                      : c.bloom_policy(d)));
  return w;
}

void log_merge_settings(const Options& o, const Input& input) {
  if (!log_enabled()) return;
  const lsm::Config& c = *o.config;
  const size_t l = input.canonical_level;
  log_debug(kFlavourTarget,
            fmt::format("Compacting tables {} into L{} (canonical L{}), target_size={}, "
                        "data_block_restart_interval={}, index_block_restart_interval={}, data_block_size={}, "
                        "data_block_compression={}, index_block_compression={}, mvcc_gc_watermark={}",
                        input.table_ids, input.dest_level, input.canonical_level, input.target_size,
                        c.data_block_restart_interval_policy.get(l), c.index_block_restart_interval_policy.get(l),
                        c.data_block_size_policy.get(l), compression_type_name(c.data_block_compression_policy.get(l)),
                        compression_type_name(c.index_block_compression_policy.get(l)), o.mvcc_gc_watermark));
}

std::string fragmentation_debug(const FragmentationMap& map) {
  std::string out = "{";
  for (const auto& [id, e] : map.entries()) {
    out += fmt::format("\n  {}: len={}, bytes={}, on_disk_bytes={}", id, e.len, e.bytes, e.on_disk_bytes);
  }
  return out + (map.empty() ? "}" : "\n}");
}

enum class MergeEnd : uint8_t { Drained, Stopped };

// Writes the stream into the flavour, looking at the stop signal after the first item and
// after every kStopCheckInterval-th one after it.
StoreResult<MergeEnd> write_merged(MergeStream& stream, CompactionFlavour& flavour, const std::atomic<bool>& stop) {
  for (uint64_t position = 0;; ++position) {
    std::optional<InternalValue> entry = QUELM_TRY(stream.next());
    if (!entry) return MergeEnd::Drained;
    QUELM_TRY(flavour.write(std::move(*entry)));
    if (position % kStopCheckInterval == 0 && stop.load(std::memory_order_acquire)) {
      log_debug(kWorkerTarget, "Stopping amidst compaction because of stop signal");
      return MergeEnd::Stopped;
    }
  }
}

// Runs the merge body; a failure is logged and the inputs are shown again before it is returned.
template <class Body>
auto hidden_guard(const Options& o, const Input& input, Body body) -> decltype(body()) {
  auto result = body();
  if (!result) {
    if (log_enabled()) log_error(kWorkerTarget, fmt::format("Compaction failed: {}", result.error().debug()));
    show_inputs(o, input);
  }
  return result;
}

bool all_current(const Version& version, const std::set<uint64_t>& ids) {
  for (uint64_t id : ids) {
    if (version.get_table(id) == nullptr) return false;
  }
  return true;
}

// What the preparation builds for the merge body. The stream reads through the adapter, so
// both stay where they were made.
struct PreparedMerge {
  std::unique_ptr<StreamFilterAdapter> adapter;
  std::unique_ptr<MergeStream> stream;
  std::unique_ptr<StandardCompaction> flavour;
};

// Finds the inputs, opens their readers, the filter, the stream and the writer; none (logged)
// when the choice is declined.
StoreResult<std::optional<PreparedMerge>> prepare_merge(const Options& o, const Input& input) {
  if (o.stop_signal->load(std::memory_order_acquire)) {
    log_debug(kWorkerTarget, "Stopping before compaction because of stop signal");
    return std::optional<PreparedMerge>();
  }
  if (o.compaction_state->state.hidden_set.is_blocked(input.table_ids)) {
    log_hidden_decline(o);
    return std::optional<PreparedMerge>();
  }
  const Version snapshot = o.tree.current_version();
  std::vector<TablePtr> inputs;
  for (uint64_t id : input.table_ids) {
    TablePtr t = snapshot.get_table(id);
    if (t == nullptr) {
      log_missing_decline(o);
      return std::optional<PreparedMerge>();
    }
    inputs.push_back(std::move(t));
  }
  std::optional<Readers> readers = QUELM_TRY(open_readers(snapshot, input.table_ids));
  if (!readers) return std::optional<PreparedMerge>();

  const lsm::Config& c = *o.config;
  const lsm::Context context{size_t(input.dest_level) + 1 == c.level_count};
  std::unique_ptr<lsm::CompactionFilter> filter;
  if (c.compaction_filter_factory) {
    if (log_enabled()) {
      log_event(LogLevel::Trace, kWorkerTarget,
                fmt::format("Installing custom compaction filter \"{}\"", c.compaction_filter_factory->name()));
    }
    filter = c.compaction_filter_factory->make_filter(context);
  }
  std::optional<lsm::BlobValueSource> blobs;
  if (c.kv_separation_opts) blobs = lsm::BlobValueSource{o.tree_id, path_in(c, "blobs"), c.cache, snapshot};
  PreparedMerge m;
  m.adapter = std::make_unique<StreamFilterAdapter>(std::move(filter), context, std::move(blobs));
  m.stream = std::make_unique<MergeStream>(
      Merger<ForwardSource>(std::move(*readers)),
      CompactionStreamSettings{o.mvcc_gc_watermark, context.is_last_level, m.adapter.get(), nullptr});

  log_merge_settings(o, input);
  const std::string folder = path_in(c, "tables");
  table::MultiWriter writer = QUELM_TRY(merge_writer(o, input, snapshot, folder));
  const auto blob_start = std::chrono::steady_clock::now();
  m.flavour = std::make_unique<StandardCompaction>(std::move(writer), folder, std::move(inputs), c.file_ops);
  if (log_enabled()) {
    log_event(LogLevel::Trace, kWorkerTarget,
              fmt::format("Blob file GC preparation done in {}", elapsed_text(blob_start)));
  }
  return std::optional<PreparedMerge>(std::move(m));
}

// Installs the merged tables; the caller holds the mutex and has hidden the inputs, which are
// shown again on every path.
StoreStatus install_merge(const Options& o, const Input& input, CompactionFlavour& flavour) {
  HiddenSet& hidden = o.compaction_state->state.hidden_set;
  if (!all_current(o.tree.current_version(), input.table_ids)) {
    log_debug(kWorkerTarget, "Input table(s) are not referenced anymore; skipping result installation");
    hidden.show(input.table_ids);
    return {};
  }
  const FragmentationMap diff;  // the accounting of dropped blob values is not kept yet
  if (log_enabled()) {
    log_event(LogLevel::Trace, kWorkerTarget, fmt::format("Blob fragmentation diff: {}", fragmentation_debug(diff)));
  }
  if (auto finished = flavour.finish(o, input, input.canonical_level, diff, {}); !finished) {
    if (log_enabled()) log_error(kWorkerTarget, fmt::format("Compaction failed: {}", finished.error().debug()));
    hidden.show(input.table_ids);
    return finished;
  }
  hidden.show(input.table_ids);
  log_event(LogLevel::Trace, kWorkerTarget, "Compaction successful");
  return {};
}

}  // namespace

StoreStatus merge_tables(const Options& o, std::unique_lock<std::mutex> lock, const Input& input) {
  std::optional<PreparedMerge> m = QUELM_TRY(prepare_merge(o, input));
  if (!m) return {};
  o.compaction_state->state.hidden_set.hide(input.table_ids);
  lock.unlock();

  const StoreResult<MergeEnd> end =
      hidden_guard(o, input, [&] { return write_merged(*m->stream, *m->flavour, *o.stop_signal); });
  if (!end) return store::fail(end.error());
  if (lsm::CompactionFilter* f = m->adapter->compaction_filter(); f != nullptr) f->finish();
  if (*end == MergeEnd::Stopped) {
    show_inputs(o, input);
    return {};
  }

  log_event(LogLevel::Trace, kWorkerTarget, "Acquiring super version write lock");
  lock.lock();
  log_event(LogLevel::Trace, kWorkerTarget, "Acquired super version write lock");
  return install_merge(o, input, *m->flavour);
}

}  // namespace quelm::store::compaction
