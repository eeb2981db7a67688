// Tree::open: creating a tree folder, or recovering one from its `current` version.
//
// Recovery reads the version file, reopens every table it lists and its blob files, and only
// when the version is rebuilt and checked (manifest, tree type) removes what no version refers
// to: stray version files, orphaned tables and blob files. A failed open therefore deletes
// nothing. An open for reading only (Config::read_only) deletes nothing and makes no folder
// either: it keeps the list (OpenCleanup) for Tree::clean_up_after_open.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "store/lsm/log_targets.h"
#include "store/lsm/open_files.h"
#include "store/lsm/tree.h"
#include "store/lsm/version_file.h"
#include "store/table/blob_reader.h"

namespace quelm::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kV1Marker = "version";

StoreResult<bool> exists(const std::string& path, FileOps& ops) { return QUELM_TRY(path_exists(path, ops)); }

// Whether the entry is a folder, a symbolic link followed.
StoreResult<bool> is_folder(const DirEntry& entry, const std::string& path, FileOps& ops) {
  if (entry.kind != FileKind::Symlink) return entry.kind == FileKind::Directory;
  const std::optional<FileStatus> target = QUELM_TRY(file_status(path, ops));
  return target && target->kind == FileKind::Directory;
}

Error unrecoverable(std::string_view target, const std::string& message) {
  log_error(target, message);
  return Error::unrecoverable(message);
}

// Names the folder listings skip: macOS's metadata files.
bool is_ignored_name(std::string_view name) { return name == ".DS_Store" || (name.size() > 1 && name.starts_with("._")); }

bool is_version_file_name(std::string_view name) {
  return name.size() > 1 && name[0] == 'v' &&
         name.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// ---- Creation ----

// Without `current` a folder is new, or its creation was interrupted (v0 at most). Anything
// else (a table, a blob file, a later version file) means `current` was lost: creating a new
// tree there would silently replace the old one, and the next open would delete its files.
StoreStatus check_nothing_to_lose(const std::string& folder, FileOps& ops) {
  if (!QUELM_TRY(exists(folder, ops))) return {};
  const auto pointer_lost = [&](const std::string& found) {
    return store::fail(unrecoverable(
        kTreeTarget, fmt::format("the tree pointer {} is missing, but the folder holds {}; no new tree is created over it",
                                 join_path(folder, kCurrentFileName), found)));
  };
  for (const char* sub : {"tables", "blobs"}) {
    const std::string dir = join_path(folder, sub);
    if (!QUELM_TRY(exists(dir, ops))) continue;
    for (const DirEntry& entry : QUELM_TRY(list_dir(dir, ops))) {
      if (!is_ignored_name(entry.name)) return pointer_lost(join_path(dir, entry.name));
    }
  }
  for (const DirEntry& entry : QUELM_TRY(list_dir(folder, ops))) {
    if (is_version_file_name(entry.name) && entry.name != "v0") return pointer_lost(join_path(folder, entry.name));
  }
  return {};
}

// Nothing is synced and no version file is written: an empty tree has nothing to lose, and a
// folder without `current` (and without files) opens as one again. The empty version is written
// before the tree's first table (Tree::persist_first_version), with a sync of the folder that
// makes "tables" durable. Writing it here cost four syncs a tree, most of a new store's
// creation, for keyspaces that may never flush.
StoreResult<Tree> create_tree(std::shared_ptr<const lsm::Config> config, FileOps& ops, OpenCleanup& cleanup) {
  const std::string& folder = config->path;
  log_event(LogLevel::Trace, kTreeTarget, fmt::format("Creating runtree at {}", folder));
  QUELM_TRY(check_nothing_to_lose(folder, ops));
  cleanup.folders.push_back({join_path(folder, "tables"), false});
  Version v0 = Version::create(0, config->tree_type());
  const uint64_t id = get_next_tree_id();
  auto inner = std::make_shared<TreeInner>(std::move(config), std::move(v0), 0, id);
  inner->version_on_disk.store(false);
  return Tree(std::move(inner));
}

// ---- Recovery ----

struct ExpectedTable {
  size_t level;
  Checksum checksum;
  SeqNo global_seqno;
};

struct RecoveredLevels {
  Version version;
  std::vector<std::string> orphan_tables;
  std::vector<std::string> orphan_blob_files;
  std::optional<std::string> missing_tables_folder;  // to be made (and synced)
};

size_t progress_interval(size_t expected) { return expected <= 20 ? 1 : expected <= 100 ? 10 : 100; }

// Opens the listed tables of the `tables` folder; other table files are orphans. A missing
// folder holds no table: it is named in `missing`, for the writer to make.
StoreStatus recover_tables(const std::string& folder, uint64_t tree_id, const lsm::Config& config,
                           const std::unordered_map<uint64_t, ExpectedTable>& expected, std::vector<TablePtr>& tables,
                           std::vector<std::string>& orphans, std::optional<std::string>& missing, FileOps& ops) {
  const std::string dir = join_path(folder, "tables");
  if (!QUELM_TRY(exists(dir, ops))) {
    missing = dir;
    return {};
  }
  const size_t interval = progress_interval(expected.size());
  const std::vector<DirEntry> entries = QUELM_TRY(list_dir(dir, ops));
  for (size_t position = 0; position < entries.size(); ++position) {
    const std::string& name = entries[position].name;
    const std::string path = join_path(dir, name);
    if (is_ignored_name(name)) continue;
    if (!is_valid_utf8(name)) {
      return store::fail(unrecoverable(kTreeTarget, fmt::format("invalid table file name {}", name)));
    }
    if (QUELM_TRY(is_folder(entries[position], path, ops))) {
      return store::fail(unrecoverable(kTreeTarget, fmt::format("{} is a folder, not a table file", path)));
    }
    const auto parsed = parse_file_id(name);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
      return store::fail(unrecoverable(kTreeTarget, fmt::format("invalid table file name {:?}: {:?}", name, *why)));
    }
    const uint64_t id = std::get<uint64_t>(parsed);
    const auto found = expected.find(id);
    if (found == expected.end()) {
      orphans.push_back(path);
      continue;
    }
    if (std::any_of(tables.begin(), tables.end(), [&](const TablePtr& t) { return t->id() == id; })) {
      return store::fail(unrecoverable(kTreeTarget, fmt::format("two files in {} name table {}", dir, id)));
    }
    const ExpectedTable& e = found->second;
    table::Table t = QUELM_TRY(damage_in(
        path, table::Table::recover(path, e.checksum, e.global_seqno, tree_id, config.cache, config.descriptor_table,
                                    config.filter_block_pinning_policy.get(e.level),
                                    config.index_block_pinning_policy.get(e.level), config.file_ops)));
    tables.push_back(make_table_handle(std::move(t)));
    if (position % interval == 0) {
      log_debug(kTreeTarget, fmt::format("Recovered {}/{} tables", position, expected.size()));
    }
  }
  return {};
}

// A version with fewer levels than a tree has gets empty ones below; more are refused.
StoreResult<Version> with_all_levels(Version v) {
  if (v.level_count() > Version::kDefaultLevelCount) {
    return store::fail(unrecoverable(kTreeTarget, fmt::format("version #{} has {} levels; a tree has {}", v.id(),
                                                          v.level_count(), Version::kDefaultLevelCount)));
  }
  if (v.level_count() == Version::kDefaultLevelCount) return v;
  std::vector<LevelPtr> levels = v.levels();
  while (levels.size() < Version::kDefaultLevelCount) levels.push_back(std::make_shared<const Level>());
  return Version::from_levels(v.id(), v.tree_type(), std::move(levels), v.blob_files(), v.gc_stats());
}

// The version `current` names, its damage named: a version file that is missing or does not
// match the checksum `current` holds for it names both files, either of which may be the one
// damaged.
StoreResult<Recovery> recover_named_version(const std::string& folder, FileOps& ops) {
  const std::string pointer = join_path(folder, kCurrentFileName);
  const CurrentPointer current = QUELM_TRY(damage_in(pointer, read_current(folder, ops)));
  const std::string path = join_path(folder, version_file_name(current.version_id));
  log_info(kRecoveryTarget, fmt::format("Recovering current manifest at {}", path));
  StoreResult<Recovery> recovery = recover_version(folder, current, ops);
  if (recovery) return recovery;
  const IoError* io = recovery.error().get_if<IoError>();
  if (io != nullptr && io->code == ENOENT) {
    return store::fail(
        unrecoverable(kTreeTarget, fmt::format("the version file {} that {} names is missing", path, pointer)));
  }
  if (recovery.error().get_if<err::ChecksumMismatch>() != nullptr) {
    return store::fail(unrecoverable(
        kTreeTarget, fmt::format("the version file {} does not match the checksum {} holds for it, so one of the two is "
                                 "damaged: {}",
                                 path, pointer, recovery.error().debug())));
  }
  return damage_in(path, std::move(recovery));
}

StoreResult<RecoveredLevels> recover_levels(const std::string& folder, uint64_t tree_id, const lsm::Config& config,
                                            FileOps& ops) {
  const Recovery recovery = QUELM_TRY(recover_named_version(folder, ops));
  const std::string version_path = join_path(folder, version_file_name(recovery.version_id));

  std::unordered_map<uint64_t, ExpectedTable> expected;
  for (size_t level = 0; level < recovery.levels.size(); ++level) {
    for (const auto& run : recovery.levels[level]) {
      for (const RecoveredTable& t : run) expected[t.id] = ExpectedTable{level, t.checksum, t.global_seqno};
    }
  }
  log_debug(kTreeTarget, fmt::format("Recovering {} tables from {}", expected.size(), folder));

  RecoveredLevels out{Version::create(0, TreeType::Standard), {}, {}, std::nullopt};
  std::vector<TablePtr> tables;
  QUELM_TRY(recover_tables(folder, tree_id, config, expected, tables, out.orphan_tables, out.missing_tables_folder,
                           ops));
  if (tables.size() < expected.size()) {
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : expected) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    log_error(kTreeTarget, fmt::format("Recovered less tables than expected: {}", ids));
    // The caller sees the files the version lists but the folder lacks.
    std::vector<std::string> missing;
    for (uint64_t id : ids) {
      if (std::none_of(tables.begin(), tables.end(), [&](const TablePtr& t) { return t->id() == id; })) {
        missing.push_back(join_path(join_path(folder, "tables"), std::to_string(id)));
      }
    }
    return store::fail(Error::unrecoverable(fmt::format("the version lists table files that are missing: {}",
                                                        fmt::join(missing, ", "))));
  }
  log_debug(kTreeTarget, fmt::format("Successfully recovered {} tables", tables.size()));

  std::vector<blob::ListedBlobFile> listed;
  for (const RecoveredBlobFile& b : recovery.blob_files) listed.push_back({b.id, b.checksum});
  const std::string blob_folder = join_path(folder, "blobs");
  blob::RecoveredBlobFiles blobs = QUELM_TRY(damage_in(
      blob_folder, blob::recover_blob_files(blob_folder, listed, tree_id, config.descriptor_table, config.file_ops)));
  std::vector<BlobFilePtr> blob_files;
  for (blob::BlobFile& b : blobs.files) blob_files.push_back(make_blob_file_handle(std::move(b)));
  out.orphan_blob_files = std::move(blobs.orphans);

  StoreResult<Version> version = Version::from_recovery(recovery, tables, blob_files);
  if (version) version = with_all_levels(std::move(*version));
  out.version = QUELM_TRY(damage_in(version_path, std::move(version)));
  return out;
}

// Every file of the folder whose name starts with "v" but the current version file.
StoreStatus list_orphaned_versions(const std::string& folder, uint64_t version_id, std::vector<std::string>& out,
                                   FileOps& ops) {
  const std::string keep = version_file_name(version_id);
  for (const DirEntry& entry : QUELM_TRY(list_dir(folder, ops))) {
    const std::string& name = entry.name;
    if (!name.starts_with('v') || name == keep) continue;
    const std::string path = join_path(folder, name);
    if (QUELM_TRY(is_folder(entry, path, ops))) continue;
    out.push_back(path);
  }
  return {};
}

uint64_t next_table_id(const Version& v) {
  uint64_t highest = 0;
  bool any = false;
  for (const LevelPtr& level : v.levels()) {
    for (const RunPtr& run : level->runs()) {
      for (const TablePtr& t : run->tables()) {
        highest = std::max(highest, t->id());
        any = true;
      }
    }
  }
  return any ? highest + 1 : 1;
}

StoreResult<Tree> recover_tree(std::shared_ptr<const lsm::Config> config, FileOps& ops, OpenCleanup& cleanup) {
  const std::string& folder = config->path;
  log_info(kTreeTarget, fmt::format("Recovering runtree at {}", folder));
  const uint64_t tree_id = get_next_tree_id();
  RecoveredLevels levels = QUELM_TRY(recover_levels(folder, tree_id, *config, ops));
  const uint64_t version_id = levels.version.id();
  const std::string version_path = join_path(folder, version_file_name(version_id));
  QUELM_TRY(damage_in(version_path, check_manifest(version_path, version_id, ops)));
  if (levels.version.tree_type() != config->tree_type()) {
    return store::fail(unrecoverable(
        kTreeTarget, fmt::format("Tried to open a {}Tree, but the existing tree is of type {}Tree. This indicates a "
                             "misconfiguration or corruption.",
                             lsm::tree_type_name(config->tree_type()), lsm::tree_type_name(levels.version.tree_type()))));
  }
  if (levels.missing_tables_folder) cleanup.folders.push_back({*levels.missing_tables_folder, true});
  QUELM_TRY(list_orphaned_versions(folder, version_id, cleanup.files, ops));
  cleanup.files.insert(cleanup.files.end(), levels.orphan_tables.begin(), levels.orphan_tables.end());
  cleanup.files.insert(cleanup.files.end(), levels.orphan_blob_files.begin(), levels.orphan_blob_files.end());
  const uint64_t next_id = next_table_id(levels.version);
  return Tree(std::make_shared<TreeInner>(std::move(config), std::move(levels.version), next_id, tree_id));
}

}  // namespace

StoreResult<Tree> Tree::open(lsm::Config config) {
  QUELM_TRY(config.validate());
  auto shared = std::make_shared<const lsm::Config>(std::move(config));
  const std::string& folder = shared->path;
  FileOps& ops = *shared->file_ops;
  log_debug(kTreeTarget, fmt::format("Opening runtree at {}", folder));
  if (QUELM_TRY(exists(join_path(folder, kV1Marker), ops))) {
    log_error(kTreeTarget,
              "It looks like you are trying to open a V1 database - the database needs a manual migration, however a "
              "migration tool is not provided, as V1 is extremely outdated.");
    return store::fail(err::InvalidVersion{1});
  }
  OpenCleanup cleanup;
  const bool recovering = QUELM_TRY(exists(join_path(folder, kCurrentFileName), ops));
  Tree tree =
      recovering ? QUELM_TRY(recover_tree(shared, ops, cleanup)) : QUELM_TRY(create_tree(shared, ops, cleanup));
  {
    const std::lock_guard flush(tree.inner()->flush_lock);
    tree.inner()->open_cleanup = std::move(cleanup);
  }
  if (!shared->read_only) QUELM_TRY(tree.clean_up_after_open());
  return tree;
}

StoreStatus Tree::clean_up_after_open() const {
  const std::lock_guard flush(inner_->flush_lock);
  OpenCleanup& cleanup = inner_->open_cleanup;
  FileOps& ops = file_ops();
  while (!cleanup.folders.empty()) {
    const OpenCleanup::Folder& folder = cleanup.folders.front();
    QUELM_TRY(create_dirs(folder.path, ops));
    if (folder.synced) QUELM_TRY(sync_dir(folder.path, ops));
    cleanup.folders.erase(cleanup.folders.begin());
  }
  while (!cleanup.files.empty()) {
    log_debug(kTreeTarget, fmt::format("Deleting {}, which no version of the tree refers to", cleanup.files.front()));
    QUELM_TRY(remove_file(cleanup.files.front(), ops));
    cleanup.files.erase(cleanup.files.begin());
  }
  return {};
}

}  // namespace quelm::store
