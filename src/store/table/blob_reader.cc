/*
 * Rebuilds blob file handles from a folder and streams their records back. Recovery matches each
 * directory entry by id against the listed files; a match is opened, its container's "meta"
 * section located and verified, and the decoded properties placed in a new shared record. Scanning
 * is separate and ignores the table of contents: a Scanner reads records from offset 0 until it
 * meets the metadata magic. MergeScanner holds one pending entry per unfinished scanner in a heap
 * and refills from the scanner whose entry it has just taken.
 */
#include "store/table/blob_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/utf8.h"
#include "store/common/hash.h"
#include "store/packlet/reader.h"
#include "store/table/blob_writer.h"
#include "store/table/block.h"
#include "store/table/data_block.h"
#include "store/table/log_targets.h"

namespace quelm::store::blob {

namespace {

namespace fs = std::filesystem;

IoError too_short() { return unexpected_eof("failed to fill whole buffer"); }

// Looks up each property by name; a missing one fails the whole read, since no default is
// substituted. The fixed-width decoders read a set number of bytes, so each value's length is
// checked first. A longer value is accepted and its tail ignored.
StoreResult<Metadata> read_meta(const DataBlock& block) {
  auto value = [&](std::string_view name) -> StoreResult<Slice> {
    auto v = QUELM_TRY(block.point_read(as_bytes(name), UINT64_MAX));
    if (!v) return store::fail(invalid_data(fmt::format("meta property {} should exist", name)));
    return v->value;
  };
  auto u64 = [&](std::string_view name) -> StoreResult<uint64_t> {
    const Slice v = QUELM_TRY(value(name));
    if (v.size() < 8) return store::fail(too_short());
    return decode_fixed64(v.data());
  };
  Metadata m;
  m.id = QUELM_TRY(u64("id"));
  const Slice created = QUELM_TRY(value("created_at"));
  if (created.size() < 16) return store::fail(too_short());
  m.created_at = u128_from_le_bytes(created.data());
  m.item_count = QUELM_TRY(u64("item_count"));
  m.stored_value_bytes = QUELM_TRY(u64("file_size"));
  m.uncompressed_size = QUELM_TRY(u64("uncompressed_size"));
  const Slice compression = QUELM_TRY(value("compression"));
  if (compression.empty()) return store::fail(too_short());
  m.compression = QUELM_TRY(compression_type_from_byte(compression[0]));
  m.key_min = QUELM_TRY(value("key#min"));
  m.key_max = QUELM_TRY(value("key#max"));
  return m;
}

// The "meta" section of an open blob file: "META", then one checksummed block.
StoreResult<Metadata> load_meta(const File& file, const std::string& path, uint64_t id, FileOps& ops) {
  const packlet::Reader container = QUELM_TRY(packlet::Reader::open(path, ops));
  const packlet::TocEntry* meta = container.toc().section("meta");
  if (meta == nullptr) {
    log_error(kBlobTarget, fmt::format("meta section in blob file #{} is missing - maybe the file is corrupted?", id));
    return store::fail(Error::unrecoverable());
  }
  const uint64_t file_size = QUELM_TRY(file.size());
  // Written as a subtraction so that huge values cannot wrap around as pos + len could. With a
  // file of 100 bytes, pos 90 and len 20, the test is 20 > 10 and the section is refused. The
  // first comparison keeps the subtraction from going below zero.
  if (meta->pos > file_size || meta->len > file_size - meta->pos) return store::fail(too_short());
  const Slice section = QUELM_TRY(read_exact(file, meta->pos, static_cast<size_t>(meta->len)));
  if (section.size() < 4) return store::fail(too_short());
  if (std::memcmp(section.data(), kMetaMagic.data(), 4) != 0) return store::fail(Error::invalid_header("BlobFileMeta"));
  const Slice rest = section.slice(4, section.size());
  const Header header = QUELM_TRY(Header::decode_from(rest.view()));
  if (header.data_length > rest.size() - Header::kSize) return store::fail(too_short());
  const Slice payload = rest.slice(Header::kSize, Header::kSize + header.data_length);
  // The hash covers the payload only, not the block header, and is compared before DataBlock::open
  // parses any of those bytes.
  const Checksum got(hash128(payload.view()));
  if (!(got == header.checksum)) {
    log_error(kBlobTarget, fmt::format("Checksum mismatch for <bufreader>, got={}, expected={}", got.debug(),
                                   header.checksum.debug()));
    return store::fail(Error::checksum_mismatch(got, header.checksum));
  }
  const DataBlock block = QUELM_TRY(DataBlock::open(Block{header, payload}));
  return read_meta(block);
}

// The given checksum is recorded as it stands; the file's contents are not hashed here. An early
// return is harmless to the file, because the new record's deleted flag is still false and its
// destructor then leaves the disk alone.
StoreResult<BlobFile> recover_one(const std::string& path, uint64_t id, Checksum checksum, uint64_t tree_id,
                             const std::shared_ptr<DescriptorTable>& descriptor_table,
                             const std::shared_ptr<FileOps>& ops) {
  log_event(LogLevel::Trace, kBlobTarget, fmt::format("Recovering blob file #{} from {}", id, path));
  auto file = std::make_shared<const File>(QUELM_TRY(File::open_read(path, *ops)));
  auto inner = std::make_shared<BlobFile::Inner>();
  inner->ops = ops;
  inner->meta = QUELM_TRY(load_meta(*file, path, id, *ops));
  inner->file_size = QUELM_TRY(file->size());
  inner->checksum = checksum;
  inner->path = path;
  inner->id = id;
  inner->tree_id = tree_id;
  // With a descriptor table, the file opened above serves only to read the metadata and size and
  // is closed on return. Without one, the record keeps it open for later reads.
  if (descriptor_table) {
    inner->accessor = descriptor_table;
  } else {
    inner->accessor = std::move(file);
  }
  return BlobFile(std::move(inner));
}

// The message, which names the file or folder, is the error's text: the file a reader must
// put back.
StoreStatus unrecoverable_entry(const std::string& message) {
  log_error(kBlobTarget, message);
  return store::fail(Error::unrecoverable(message));
}

}  // namespace

StoreResult<RecoveredBlobFiles> recover_blob_files(const std::string& folder, const std::vector<ListedBlobFile>& listed,
                                              uint64_t tree_id, std::shared_ptr<DescriptorTable> descriptor_table,
                                              std::shared_ptr<FileOps> file_ops) {
  const bool exists = QUELM_TRY(path_exists(folder, *file_ops));
  if (!exists) {
    // Values that a version still points to cannot vanish silently with their folder.
    if (!listed.empty()) {
      return store::fail(unrecoverable_entry(fmt::format("blob folder {} is missing", folder)).error());
    }
    return RecoveredBlobFiles{};
  }
  log_debug(kBlobTarget, fmt::format("Recovering {} blob files from {}", listed.size(), folder));
  // Thins out the progress messages: every entry for up to 20 listed files, every 10th for up to
  // 100, every 100th beyond. With 50 listed files, positions 0, 10, 20 and so on qualify.
  const size_t interval = listed.size() < 21 ? 1 : listed.size() < 101 ? 10 : 100;

  RecoveredBlobFiles out;
  std::set<uint64_t> seen;
  const std::vector<DirEntry> entries = QUELM_TRY(list_dir(folder, *file_ops));
  for (size_t position = 0; position < entries.size(); ++position) {
    const std::string& name = entries[position].name;
    // These are macOS metadata files. They are neither refused as bad names nor reported as
    // orphans.
    if (name == ".DS_Store" || name.starts_with("._")) continue;
    // unrecoverable_entry returns a failure on every call, so QUELM_TRY around it acts as a return
    // from this function, here and below.
    if (!is_valid_utf8(name)) QUELM_TRY(unrecoverable_entry(fmt::format("invalid table file name {}", name)));
    const auto parsed = parse_file_id(name);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
      QUELM_TRY(unrecoverable_entry(fmt::format("invalid table file name \"{}\": {}", name, *why)));
    }
    const uint64_t id = std::get<uint64_t>(parsed);
    const std::string path = (fs::path(folder) / name).string();
    // Must come before the listing lookup: an unlisted entry becomes an orphan there, and the
    // caller deletes orphans.
    if (entries[position].kind != FileKind::Regular) {
      QUELM_TRY(unrecoverable_entry(fmt::format("blob folder entry {} is not a regular file", path)));
    }
    const auto listing = std::find_if(listed.begin(), listed.end(), [&](const ListedBlobFile& f) { return f.id == id; });
    if (listing == listed.end()) {
      out.orphans.push_back(path);
      continue;
    }
    // Only listed ids get this far. Two unlisted files that name the same id have both gone to the
    // orphans already.
    if (!seen.insert(id).second) {
      QUELM_TRY(unrecoverable_entry(fmt::format("two files in {} hold blob file #{}", folder, id)));
    }
    out.files.push_back(
        QUELM_TRY(damage_in(path, recover_one(path, id, listing->checksum, tree_id, descriptor_table, file_ops))));
    if (position % interval == 0) {
      log_debug(kBlobTarget, fmt::format("Recovered {}/{} blob files", position, listed.size()));
    }
  }
  // The loop above started from the folder, so listed files that never turned up are found here.
  // The match is by id, not by name: a file called "007" satisfies id 7, though the message for a
  // missing file shows the plain decimal path.
  for (const ListedBlobFile& f : listed) {
    if (seen.contains(f.id)) continue;
    const std::string path = (fs::path(folder) / std::to_string(f.id)).string();
    QUELM_TRY(unrecoverable_entry(fmt::format("blob file #{} ({}) is missing", f.id, path)));
  }
  log_debug(kBlobTarget, fmt::format("Successfully recovered {} blob files", out.files.size()));
  return out;
}

StoreResult<Scanner> Scanner::open(const BlobFile& file) { return open(file.path(), file.id(), file.file_ops()); }

StoreResult<Scanner> Scanner::open(const std::string& path, uint64_t blob_file_id, FileOps& ops) {
  File file = QUELM_TRY(File::open_read(path, ops));
  const uint64_t size = QUELM_TRY(file.size());
  // The range is the whole file, metadata and trailer included; next() is what stops at the end of
  // the records.
  return Scanner(FileReader(std::move(file), 0, size, kBufferSize), blob_file_id);
}

StoreResult<std::optional<ScanEntry>> Scanner::next() {
  if (terminated_) return std::nullopt;
  // Taken before anything is read, so it is the start of the record, the same offset that
  // MultiWriter::write puts into its ValueHandle.
  const uint64_t offset = reader_.position();
  std::array<uint8_t, kRecordHeaderSize> head;
  // Only the magic is read at first, because what follows may be the metadata section, which has
  // no record header.
  QUELM_TRY(reader_.read_exact(head.data(), 4));
  if (std::memcmp(head.data(), kMetaMagic.data(), 4) == 0) {
    // The reader now stands inside the metadata section. The flag keeps later calls from taking
    // those bytes for a record.
    terminated_ = true;
    return std::nullopt;
  }
  if (std::memcmp(head.data(), kRecordMagic.data(), 4) != 0) return store::fail(Error::invalid_header("Blob"));
  QUELM_TRY(reader_.read_exact(head.data() + 4, kRecordHeaderSize - 4));
  // Header layout by byte offset: magic 0-3, checksum 4-19, seqno 20-27, key length 28-29,
  // uncompressed length 30-33, stored length 34-37, which makes 38 bytes. Writer::write_raw must
  // keep the same offsets.
  const Checksum expected = Checksum::from_le_bytes(head.data() + 4);
  ScanEntry e;
  e.offset = offset;
  e.seqno = decode_fixed64(head.data() + 20);
  const uint16_t key_len = decode_fixed16(head.data() + 28);
  e.uncompressed_len = decode_fixed32(head.data() + 30);
  const uint32_t stored_len = decode_fixed32(head.data() + 34);
  // The lengths are outside the checksum: check them against the file before allocating.
  if (uint64_t{key_len} + stored_len > reader_.remaining()) return store::fail(too_short());
  // The buffers start uninitialised, so each must be filled completely before it is frozen; a
  // failed read returns before that.
  SliceBuilder key = Slice::builder_unzeroed(key_len);
  QUELM_TRY(reader_.read_exact(key.data(), key_len));
  SliceBuilder value = Slice::builder_unzeroed(stored_len);
  QUELM_TRY(reader_.read_exact(value.data(), stored_len));
  e.key = std::move(key).freeze();
  e.value = std::move(value).freeze();

  // Key first, then the stored bytes, in the order write_raw hashes them. The seqno and the
  // uncompressed length are not covered, so damage to them goes unnoticed here.
  Hasher128 hasher;
  hasher.update(e.key.view());
  hasher.update(e.value.view());
  const Checksum got(hasher.digest());
  if (!(got == expected)) {
    if (log_enabled()) {
      log_error(kBlobTarget, fmt::format("Checksum mismatch for blob>{}@{}, got={}, expected={}", blob_file_id_, offset,
                                     u128_to_string(got.value), u128_to_string(expected.value)));
    }
    return store::fail(Error::checksum_mismatch(got, expected));
  }
  return e;
}

// std::priority_queue puts the greatest item on top, so this returns true when `a` must come out
// after `b`. For one key with seqnos 5 and 3, the item with 3 is the later one and 5 comes out
// first. Full ties go to the scanner with the lower index.
bool MergeScanner::Later::operator()(const Item& a, const Item& b) const {
  const auto c = Slice::compare_bytes(a.entry.key.view(), b.entry.key.view());
  if (c != 0) return c > 0;
  if (a.entry.seqno != b.entry.seqno) return a.entry.seqno < b.entry.seqno;
  return a.index > b.index;
}

// An exhausted scanner pushes nothing and so drops out of the merge.
StoreStatus MergeScanner::advance_reader(size_t index) {
  auto e = QUELM_TRY(scanners_[index].next());
  if (e) queue_.push(Item{index, std::move(*e), scanners_[index].blob_file_id()});
  return {};
}

// The output is ordered only if each file's records already are, by key ascending and seqno
// descending, since just the front entry of each scanner is compared.
StoreResult<std::optional<std::pair<ScanEntry, uint64_t>>> MergeScanner::next() {
  // True on the first call, which loads one entry from each scanner, and again after the end, when
  // the terminated scanners return nothing without reading.
  if (queue_.empty()) {
    for (size_t i = 0; i < scanners_.size(); ++i) QUELM_TRY(advance_reader(i));
    if (queue_.empty()) return std::nullopt;
  }
  Item top = queue_.top();
  queue_.pop();
  // Refills from the same scanner before returning, so that its next record competes in the next
  // call. If this read fails, the error is returned in place of the entry already popped.
  QUELM_TRY(advance_reader(top.index));
  return std::make_pair(std::move(top.entry), top.blob_file_id);
}

}  // namespace quelm::store::blob
