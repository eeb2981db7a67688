/*
 * Stores a version as a file of named sections and reads it back, with a small pointer file naming
 * the current version and its checksum. persist_version checks the limits, writes and syncs the
 * version file, syncs the folder and replaces the pointer last, so the pointer never gets ahead of
 * the file it names. Recovery goes the other way: read_current gives id and checksum,
 * recover_version compares the checksum with the whole file, and read_version_file decodes the
 * sections. check_manifest is a separate test of the descriptive sections that read_version_file
 * mostly skips. The encode and decode functions must agree byte for byte.
 */
#include "store/lsm/version_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "base/file_io.h"
#include "base/log.h"
#include "store/common/checksummed_writer.h"
#include "store/common/encode.h"
#include "store/common/hash.h"
#include "store/common/writer.h"
#include "store/lsm/log_targets.h"
#include "store/packlet/reader.h"
#include "store/packlet/writer.h"

namespace quelm::store {

namespace {

constexpr size_t kWriteBufferSize = 8192;
// Tags written to disk. The readers compare against these same constants, so a changed value would
// make existing files unreadable.
constexpr uint8_t kChecksumTypeXxh3 = 0;
constexpr uint8_t kFilterHashXxh3 = 0;

// ---- Writing ----

IoResult<void> check_limits(const Version& v) {
  // These limits guard the narrowing casts in the encoders. Without this one, 256 levels would be
  // written as a count of 0 and the file would describe an empty tree.
  if (v.level_count() > std::numeric_limits<uint8_t>::max()) {
    return io_fail(invalid_input(fmt::format("a version file holds at most 255 levels, not {}", v.level_count())));
  }
  for (size_t i = 0; i < v.level_count(); ++i) {
    const Level& level = v.level(i);
    if (level.run_count() > std::numeric_limits<uint8_t>::max()) {
      return io_fail(invalid_input(
          fmt::format("a version file holds at most 255 runs per level, level {} has {}", i, level.run_count())));
    }
    for (const RunPtr& run : level.runs()) {
      // Table, blob file and statistics counts are bounded by 32 bits, while level and run counts
      // are bounded by one byte.
      if (run->size() > std::numeric_limits<uint32_t>::max()) {
        return io_fail(invalid_input("a run of a version file holds fewer than 2^32 tables"));
      }
    }
  }
  if (v.blob_files()->size() > std::numeric_limits<uint32_t>::max()) {
    return io_fail(invalid_input("a version file lists fewer than 2^32 blob files"));
  }
  if (v.gc_stats()->size() > std::numeric_limits<uint32_t>::max()) {
    return io_fail(invalid_input("blob_gc_stats should not have 4 billion or more entries"));
  }
  return {};
}

// Appends 16 bytes, the width that decode_checksum_field and read_current take back.
void put_checksum(Bytes& out, Checksum c) {
  const auto b = c.to_le_bytes();
  out.insert(out.end(), b.begin(), b.end());
}

// Layout: a level count byte, then for each level a run count byte, and for each run a 32-bit
// table count and its tables. A table takes 8 + 1 + 16 + 8 = 33 bytes, so seven levels with one
// run of two tables in total take 1 + 7 + 4 + 66 = 78 bytes. decode_tables and decode_run read the
// same order.
Bytes encode_tables(const Version& v) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(v.level_count()));
  for (const LevelPtr& level : v.levels()) {
    out.push_back(static_cast<uint8_t>(level->run_count()));
    for (const RunPtr& run : level->runs()) {
      put_fixed32(out, static_cast<uint32_t>(run->size()));
      for (const TablePtr& t : run->tables()) {
        put_fixed64(out, t->id());
        out.push_back(kChecksumTypeXxh3);
        put_checksum(out, t->checksum());
        put_fixed64(out, t->global_seqno());
      }
    }
  }
  return out;
}

Bytes encode_blob_files(const Version& v) {
  Bytes out;
  put_fixed32(out, static_cast<uint32_t>(v.blob_files()->size()));
  // The map yields ascending ids. An entry takes 8 + 1 + 16 = 25 bytes, so three files give 4 + 75
  // = 79 bytes.
  for (const auto& [id, file] : v.blob_files()->files()) {
    put_fixed64(out, id);
    out.push_back(kChecksumTypeXxh3);
    put_checksum(out, file->checksum());
  }
  return out;
}

IoResult<void> write_section(packlet::Writer& w, std::string_view name, ByteView bytes) {
  QUELM_TRY(w.start(name));
  return w.write(bytes);
}

IoResult<void> write_sections(packlet::Writer& w, const Version& v) {
  // Held in locals because the sections are written from views, which need bytes with an address.
  const uint8_t tree_type = static_cast<uint8_t>(v.tree_type());
  const uint8_t level_count = static_cast<uint8_t>(v.level_count());
  Bytes gc_stats;
  // Encoded ahead of the first section, so a failure here comes before any section is written.
  QUELM_TRY(v.gc_stats()->encode_into(gc_stats));
  QUELM_TRY(write_section(w, "format_version", ByteView(&kVersionFormatVersion, 1)));
  QUELM_TRY(write_section(w, "crate_version", as_bytes(kEngineVersionText)));
  QUELM_TRY(write_section(w, "tree_type", ByteView(&tree_type, 1)));
  QUELM_TRY(write_section(w, "level_count", ByteView(&level_count, 1)));
  QUELM_TRY(write_section(w, "filter_hash_type", ByteView(&kFilterHashXxh3, 1)));
  QUELM_TRY(write_section(w, "tables", encode_tables(v)));
  QUELM_TRY(write_section(w, "blob_files", encode_blob_files(v)));
  QUELM_TRY(write_section(w, "blob_gc_stats", gc_stats));
  // The section is left out when there is no mark, and read_version_file takes its absence to mean
  // the same. When present it is two 64-bit numbers, 16 bytes, journal first.
  if (const std::optional<JournalMark>& mark = v.journal_mark()) {
    Bytes bytes;
    put_fixed64(bytes, mark->journal);
    put_fixed64(bytes, mark->seqno);
    QUELM_TRY(write_section(w, "journal_mark", bytes));
  }
  return {};
}

// Writes and syncs the version file; returns its checksum.
IoResult<Checksum> write_version_file(const std::string& path, const Version& v, FileOps& ops) {
  FileWriter file(QUELM_TRY(File::create_truncate(path, ops)), kWriteBufferSize);
  // The archive writes through `summed`, which writes through `file`, so the checksum covers the
  // container's own bytes as well as the sections.
  ChecksummedWriter summed(file);
  packlet::Writer archive(summed);
  QUELM_TRY(write_sections(archive, v));
  // Finishes the container, so it must precede reading the checksum; bytes written later would be
  // missing from it.
  QUELM_TRY(archive.into_inner());
  QUELM_TRY(file.flush());
  const Checksum checksum = summed.checksum();
  // Syncing follows the flush, because bytes still in the writer's buffer would not be covered by
  // it.
  QUELM_TRY(file.sync_all());
  return checksum;
}

// ---- Reading ----

Error missing_section(std::string_view name, uint64_t version_id) {
  const std::string what = fmt::format("{} section not found in version #{}", name, version_id);
  log_error(kVersionTarget, what + " - maybe the file is corrupted?");
  return Error::unrecoverable(what);
}

// The whole section, or nothing when the file has no section of that name. The container
// reader has checked that the section lies inside the file, so its length is bounded.
StoreResult<std::optional<Bytes>> read_section(const std::string& path, const packlet::Toc& toc, std::string_view name,
                                               FileOps& ops) {
  const packlet::TocEntry* entry = toc.section(name);
  // Absence is not an error at this level, which lets journal_mark be optional; require_section
  // turns it into one for the sections that must exist.
  if (entry == nullptr) return std::optional<Bytes>();
  packlet::SectionReader reader = QUELM_TRY(entry->buf_reader(path, ops));
  Bytes bytes(entry->len);
  QUELM_TRY(reader.read_exact(bytes.data(), bytes.size()));
  return std::optional<Bytes>(std::move(bytes));
}

StoreResult<Bytes> require_section(const std::string& path, const packlet::Toc& toc, std::string_view name,
                              uint64_t version_id, FileOps& ops) {
  std::optional<Bytes> bytes = QUELM_TRY(read_section(path, toc, name, ops));
  if (!bytes) return store::fail(missing_section(name, version_id));
  return std::move(*bytes);
}

Error eof() { return unexpected_eof("failed to fill whole buffer"); }

StoreResult<Checksum> decode_checksum_field(Decoder& in) {
  // The tag is checked before the checksum bytes are taken, so an unknown type is reported as
  // such, not as a mismatch later.
  const uint8_t type = QUELM_TRY(decode_byte(in));
  if (type != kChecksumTypeXxh3) return store::fail(Error::invalid_tag("ChecksumType", type));
  const ByteView b = QUELM_TRY(decode_raw(in, 16));
  return Checksum::from_le_bytes(b.data());
}

StoreResult<Recovery::RecoveredRun> decode_run(Decoder& in, uint64_t version_id) {
  const uint32_t count = QUELM_TRY(decode_u32_le(in));
  // An empty run is refused here because from_recovery would reject it too, and here the log can
  // name the version.
  if (count == 0) {
    log_error(kVersionTarget, fmt::format("run without tables in version #{}", version_id));
    return store::fail(Error::unrecoverable());
  }
  // Bounds the reserve below, so a damaged count cannot ask for a huge allocation. Dividing avoids
  // the overflow that multiplying the count could cause: with 100 bytes left and 33 per table,
  // three fit, so a count of 4 fails.
  if (in.remaining() / kStoredTableSize < count) return store::fail(eof());
  Recovery::RecoveredRun run;
  run.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    RecoveredTable t;
    // The fields must be read in the order encode_tables writes them: id, checksum type, checksum,
    // sequence number.
    t.id = QUELM_TRY(decode_u64_le(in));
    t.checksum = QUELM_TRY(decode_checksum_field(in));
    t.global_seqno = QUELM_TRY(decode_u64_le(in));
    run.push_back(t);
  }
  return run;
}

StoreResult<std::vector<Recovery::RecoveredLevel>> decode_tables(ByteView bytes, uint64_t version_id) {
  Decoder in(bytes);
  const uint8_t level_count = QUELM_TRY(decode_byte(in));
  // A cheap lower bound, since even a level without runs takes one byte. The reads that follow
  // still check their own lengths.
  if (in.remaining() < level_count) return store::fail(eof());  // a run count byte per level
  std::vector<Recovery::RecoveredLevel> levels(level_count);
  for (Recovery::RecoveredLevel& level : levels) {
    const uint8_t run_count = QUELM_TRY(decode_byte(in));
    if (in.remaining() / 4 < run_count) return store::fail(eof());  // a table count per run
    level.reserve(run_count);
    // run_count is at most 255, so the byte-sized counter stops before it could wrap.
    for (uint8_t r = 0; r < run_count; ++r) level.push_back(QUELM_TRY(decode_run(in, version_id)));
  }
  return levels;  // bytes left over are ignored
}

StoreResult<std::vector<RecoveredBlobFile>> decode_blob_files(ByteView bytes) {
  Decoder in(bytes);
  const uint32_t count = QUELM_TRY(decode_u32_le(in));
  // The same guard as in decode_run, applied before space for `count` entries is reserved.
  if (in.remaining() / kStoredBlobFileSize < count) return store::fail(eof());
  std::vector<RecoveredBlobFile> files;
  files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    RecoveredBlobFile f;
    f.id = QUELM_TRY(decode_u64_le(in));
    f.checksum = QUELM_TRY(decode_checksum_field(in));
    files.push_back(f);
  }
  // Sorted by id whatever the stored order. Being stable, the sort leaves entries with the same id
  // in the order the file had them.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return files;
}

StoreResult<uint8_t> single_byte(ByteView section) {
  // Bytes after the first are ignored, so a caller that needs an exact length has to test it, as
  // check_manifest does for the filter hash.
  if (section.empty()) return store::fail(eof());
  return section[0];
}

StoreResult<Checksum> checksum_of_file(const std::string& path, FileOps& ops) {
  const File file = QUELM_TRY(File::open_read(path, ops));
  Hasher128 hasher;
  // Reads in pieces of 64 KiB so that memory use does not depend on the file size.
  Bytes buf(64 * 1024);
  for (uint64_t offset = 0;;) {
    const size_t n = QUELM_TRY(file.pread_full(buf.data(), buf.size(), offset));
    hasher.update(ByteView(buf.data(), n));
    offset += n;
    // A short read marks the end. A file of exactly 128 KiB gives two full reads and a third of 0
    // bytes, which adds nothing to the digest and ends the loop.
    if (n < buf.size()) break;
  }
  return Checksum(hasher.digest());
}

}  // namespace

std::string version_file_name(uint64_t id) { return fmt::format("v{}", id); }

StoreStatus persist_version(const std::string& folder, const Version& version, FileOps& ops) {
  log_event(LogLevel::Trace, kVersionTarget, fmt::format("Persisting version {} in {}", version.id(), folder));
  // Done before any file is created, so a version that cannot be represented leaves the folder as
  // it was.
  QUELM_TRY(check_limits(version));
  const Checksum checksum = QUELM_TRY(write_version_file(join_path(folder, version_file_name(version.id())), version, ops));
  // Makes the new file's directory entry durable before the pointer names it. Otherwise a crash
  // could leave a pointer to a file that is gone.
  QUELM_TRY(sync_dir(folder, ops));

  // 8 bytes of id, 16 of checksum and one closing byte, 25 in all. read_current does not ask for
  // the last one.
  Bytes current;
  put_fixed64(current, version.id());
  put_checksum(current, checksum);
  current.push_back(0);
  // The switch to the new version happens here. If an earlier step fails, the pointer still names
  // the previous version, and the new file is merely left over.
  QUELM_TRY(rewrite_atomic(join_path(folder, kCurrentFileName), current, ops));
  return {};
}

StoreResult<CurrentPointer> read_current(const std::string& folder, FileOps& ops) {
  const File file = QUELM_TRY(File::open_read(join_path(folder, kCurrentFileName), ops));
  // An exact read, so a pointer file that is too short fails instead of yielding a partial id or
  // checksum.
  const Slice bytes = QUELM_TRY(read_exact(file, 0, kCurrentFileSize - 1));
  return CurrentPointer{decode_fixed64(bytes.data()), Checksum::from_le_bytes(bytes.data() + 8)};
}

bool current_may_name(const std::string& folder, uint64_t version_id, FileOps& ops) {
  const IoResult<bool> exists = path_exists(join_path(folder, kCurrentFileName), ops);
  // Answers false only when the pointer is known to be absent or, below, names another version. A
  // failed existence check falls through to the read, and a failed read counts as true, so a
  // caller in doubt treats the version as possibly current.
  if (exists && !*exists) return false;
  const StoreResult<CurrentPointer> current = read_current(folder, ops);
  return !current || current->version_id == version_id;
}

StoreResult<Recovery> recover_version(const std::string& folder, FileOps& ops) {
  return recover_version(folder, QUELM_TRY(read_current(folder, ops)), ops);
}

StoreResult<Recovery> recover_version(const std::string& folder, const CurrentPointer& current, FileOps& ops) {
  const std::string path = join_path(folder, version_file_name(current.version_id));
  // The whole file is hashed before any of it is decoded, at the price of reading it a second time
  // for the sections.
  const Checksum got = QUELM_TRY(checksum_of_file(path, ops));
  if (got != current.checksum) {
    log_error(kVersionTarget, fmt::format("Checksum mismatch for version #{}, got={}, expected={}", current.version_id,
                                   got.debug(), current.checksum.debug()));
    return store::fail(Error::checksum_mismatch(got, current.checksum));
  }
  return read_version_file(path, current.version_id, ops);
}

// Does not verify the file's checksum; recover_version does that before calling. The id comes from
// the caller and is used for the result and for messages, as it is not read from a section.
StoreResult<Recovery> read_version_file(const std::string& path, uint64_t version_id, FileOps& ops) {
  const packlet::Reader archive = QUELM_TRY(packlet::Reader::open(path, ops));
  const packlet::Toc& toc = archive.toc();
  Recovery r;
  r.version_id = version_id;

  const Bytes tables = QUELM_TRY(require_section(path, toc, "tables", version_id, ops));
  r.levels = QUELM_TRY(decode_tables(tables, version_id));

  const Bytes blob_files = QUELM_TRY(require_section(path, toc, "blob_files", version_id, ops));
  r.blob_files = QUELM_TRY(decode_blob_files(blob_files));

  const Bytes gc_stats = QUELM_TRY(require_section(path, toc, "blob_gc_stats", version_id, ops));
  Decoder gc_in(gc_stats);
  // Decoded in full here, so damaged statistics fail the recovery instead of a later edit.
  r.gc_stats = QUELM_TRY(FragmentationMap::decode_from(gc_in));

  const Bytes tree_type = QUELM_TRY(require_section(path, toc, "tree_type", version_id, ops));
  const uint8_t type = QUELM_TRY(single_byte(tree_type));
  // Must precede the cast: 0 and 1 are accepted, and another number would give an enum value with
  // no meaning.
  if (type > 1) return store::fail(Error::invalid_header("TreeType"));
  r.tree_type = static_cast<TreeType>(type);

  // Written by versions since marks were: older files say nothing.
  if (std::optional<Bytes> mark = QUELM_TRY(read_section(path, toc, "journal_mark", ops))) {
    // The length must match exactly, which also makes the two fixed reads below stay inside the
    // buffer.
    if (mark->size() != kJournalMarkSize) {
      log_error(kVersionTarget, fmt::format("journal_mark section of version #{} has {} bytes, not {}", version_id,
                                            mark->size(), kJournalMarkSize));
      return store::fail(Error::unrecoverable());
    }
    r.journal_mark = JournalMark{decode_fixed64(mark->data()), decode_fixed64(mark->data() + 8)};
  }
  return r;
}

StoreStatus check_manifest(const std::string& path, uint64_t version_id, FileOps& ops) {
  const packlet::Reader archive = QUELM_TRY(packlet::Reader::open(path, ops));
  const packlet::Toc& toc = archive.toc();

  const Bytes format = QUELM_TRY(require_section(path, toc, "format_version", version_id, ops));
  const uint8_t format_version = QUELM_TRY(single_byte(format));
  // Unknown formats are turned away before the other sections are interpreted. Older known formats
  // get past this point and are refused at the end, so a fault in another section is reported
  // ahead of the old format.
  if (format_version < 1 || format_version > kVersionFormatVersion) {
    return store::fail(err::InvalidVersion{format_version});
  }

  const Bytes tree_type = QUELM_TRY(require_section(path, toc, "tree_type", version_id, ops));
  const uint8_t type = QUELM_TRY(single_byte(tree_type));
  if (type > 1) return store::fail(Error::invalid_tag("TreeType", type));

  const Bytes levels = QUELM_TRY(require_section(path, toc, "level_count", version_id, ops));
  const uint8_t level_count = QUELM_TRY(single_byte(levels));
  // Fewer levels are padded with empty ones when the tree opens; more cannot be kept.
  if (level_count == 0 || level_count > Version::kDefaultLevelCount) {
    log_error(kVersionTarget, fmt::format("version #{} has {} levels; a tree has {}", version_id, level_count,
                                   Version::kDefaultLevelCount));
    return store::fail(Error::unrecoverable());
  }

  const Bytes filter_hash = QUELM_TRY(require_section(path, toc, "filter_hash_type", version_id, ops));
  // Both the value and the length count: a section with the right first byte and a second byte
  // after it is refused.
  if (QUELM_TRY(single_byte(filter_hash)) != kFilterHashXxh3 || filter_hash.size() != 1) {
    log_error(kVersionTarget, fmt::format("unknown filter hash type in version #{}", version_id));
    return store::fail(Error::unrecoverable());
  }

  // Reached when the other sections are sound, so for an older file this error means that its
  // format number is the one thing that does not fit.
  if (format_version != kVersionFormatVersion) return store::fail(err::InvalidVersion{format_version});
  return {};
}

}  // namespace quelm::store
