// The write-ahead log's readers: the file header, one record's payload, a whole log file as
// the reader, the recovery walk and the writer's open see it, and the sharded log's count file
// and rotation intent.

#include "fuzz_target.h"
#include "model/node.h"
#include "storage/wal/sharded_wal.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_record.h"
#include "storage/wal/wal_writer.h"

namespace quelm::fuzz::wal_fuzz {
namespace {

Bytes to_bytes(const std::array<uint8_t, kWalHeaderSize>& a) { return Bytes(a.begin(), a.end()); }

UnifiedNode sample_node() {
  UnifiedNode n(NodeId{0x1234});
  n.last_accessed = 1700000000000;
  n.vector = VectorRepresentations::full({0.5f, -1.0f, 2.0f});
  n.set_field("title", FieldValue::string("hello"));
  n.set_field("count", FieldValue::integer(-7));
  n.set_field("when", FieldValue::date_time(Timestamp{1700000000, 5000}));
  n.set_field("tags", FieldValue::list_string({"a", "b"}));
  n.add_weighted_edge(NodeId{99}, 3, 0.25f);
  n.byte_fields["blob"] = Bytes{1, 2, 3};
  return n;
}

std::vector<WalRecord> sample_records() {
  return {WalRecord{WalRecord::Insert{sample_node()}},
          WalRecord{WalRecord::Update{NodeId{7}, UnifiedNode(NodeId{7})}},
          WalRecord{WalRecord::Delete{NodeId{0xFFFFFFFFFFFFull}}},
          WalRecord{WalRecord::Marker{12, 3u, std::nullopt}},
          WalRecord{WalRecord::TxnBegin{5}},
          WalRecord{WalRecord::TxnNote{6, 7}},
          WalRecord{WalRecord::TxnCommit{5}},
          WalRecord{WalRecord::TxnAbort{9}}};
}

std::vector<WalRecord> read_all(const std::filesystem::path& path, bool& opened) {
  std::vector<WalRecord> records;
  auto reader = WalReader::open(path, 0, *FileOps::system());
  opened = reader.has_value();
  if (!opened) return records;
  while (true) {
    auto next = reader->next_record();
    if (!next || !*next) break;
    records.push_back(std::move(**next));
  }
  return records;
}

}  // namespace

QUELM_FUZZ_TARGET(wal_header) {
  auto header = WalHeader::deserialize(ByteView(data, size));
  if (!header) return;
  QUELM_FUZZ_CHECK(size == kWalHeaderSize);
  // What is accepted serialises back to the same bytes.
  QUELM_FUZZ_CHECK(to_bytes(header->serialize()) == Bytes(data, data + size));
}

QUELM_FUZZ_SEEDS(wal_header) {
  Bytes v1 = to_bytes(WalHeader::create(1).serialize());
  return {to_bytes(WalHeader::create(kWalVersion).serialize()), v1, Bytes(v1.begin(), v1.begin() + 19)};
}

QUELM_FUZZ_TARGET(wal_record) {
  auto record = decode_wal_record(ByteView(data, size));
  if (!record) return;
  // The writer accepts what the reader accepted and writes what the reader reads back.
  auto again = encode_wal_record(*record);
  QUELM_FUZZ_CHECK(again.has_value());
  auto back = decode_wal_record(*again);
  // Same size, not equal: see the node target.
  QUELM_FUZZ_CHECK(back.has_value() && encode_wal_record(*back)->size() == again->size());
}

QUELM_FUZZ_SEEDS(wal_record) {
  std::vector<Bytes> seeds;
  for (const WalRecord& r : sample_records()) seeds.push_back(*encode_wal_record(r));
  return seeds;
}

// A whole log file: the reader and the recovery walk agree on its records, and the writer's
// open keeps every one of them or fails.
QUELM_FUZZ_TARGET(wal_file) {
  clear_scratch_dir();
  const std::filesystem::path path = write_scratch_file("quelm.wal", data, size);
  bool opened = false;
  const std::vector<WalRecord> records = read_all(path, opened);
  if (!opened) return;
  auto reader = WalReader::open(path, 0, *FileOps::system());
  auto region = recover_valid_records(path, size, reader->trailer_len(), *FileOps::system());
  QUELM_FUZZ_CHECK(region.has_value());
  QUELM_FUZZ_CHECK(region->record_count == records.size());
  WalWriterOptions options;
  options.file_ops = FileOps::system();
  options.sync_mode = kSyncNever;
  auto writer = WalWriter::open(path, options);
  if (!writer) return;
  QUELM_FUZZ_CHECK((*writer)->record_count() == records.size());
  writer->reset();
  bool reopened = false;
  QUELM_FUZZ_CHECK(read_all(path, reopened) == records);
  QUELM_FUZZ_CHECK(reopened);
}

QUELM_FUZZ_SEEDS(wal_file) {
  clear_scratch_dir();
  const std::filesystem::path path = scratch_dir() / "seed.wal";
  {
    auto writer = WalWriter::open(path, [] {
      WalWriterOptions o;
      o.file_ops = FileOps::system();
      return o;
    }());
    if (!writer || !(*writer)->batch_append(sample_records())) std::abort();
  }
  const std::vector<uint8_t> file = read_whole_file(path);
  std::vector<uint8_t> junk = file;
  junk.insert(junk.begin() + kWalHeaderSize, 0xEE);  // a junk byte before the first record
  std::vector<uint8_t> torn(file.begin(), file.end() - 10);
  return {file, junk, torn, std::vector<uint8_t>(file.begin(), file.begin() + kWalHeaderSize)};
}

}  // namespace quelm::fuzz::wal_fuzz

// The sharded log's small text files: the count file "<B>.shards" and the rotation intent
// "<B>.rotating", beside the four shard files of a log the writer made. The first byte says
// whether the intent exists; the rest is the count file's text. Whatever the text, an open
// either fails or settles on the four shards that are there: a damaged count never shifts
// records to other shards.
namespace quelm::fuzz::wal_fuzz {

namespace {

constexpr uint64_t kFuzzShards = 4;

std::filesystem::path fresh_sharded_log() {
  clear_scratch_dir();
  const std::filesystem::path base = scratch_dir() / "quelm.wal";
  ShardedWalOptions options;
  options.file_ops = FileOps::system();
  options.requested_shards = kFuzzShards;
  options.sync_mode = kSyncNever;
  auto wal = ShardedWal::open(base, options);
  if (!wal) std::abort();
  return base;
}

}  // namespace

QUELM_FUZZ_TARGET(wal_count_file) {
  if (size == 0) return;
  const std::filesystem::path base = fresh_sharded_log();
  const bool rotating = (data[0] & 1) != 0;
  const auto count = write_scratch_file(wal_shard_meta_path(base).filename().string(), data + 1, size - 1);
  if (rotating) (void)write_scratch_file(wal_rotation_intent_path(base).filename().string(), data + 1, size - 1);
  ShardedWalOptions options;
  options.file_ops = FileOps::system();
  options.sync_mode = kSyncNever;
  auto wal = ShardedWal::open(base, options);
  if (!wal) return;
  QUELM_FUZZ_CHECK((*wal)->shard_count() == kFuzzShards);
  (void)count;
}

QUELM_FUZZ_SEEDS(wal_count_file) {
  const std::filesystem::path base = fresh_sharded_log();
  std::vector<uint8_t> written = read_whole_file(wal_shard_meta_path(base));
  std::vector<std::vector<uint8_t>> out;
  for (uint8_t rotating : {0, 1}) {
    std::vector<uint8_t> seed = {rotating};
    seed.insert(seed.end(), written.begin(), written.end());
    out.push_back(seed);
  }
  out.push_back({0, ' ', '+', '4', '\n'});
  out.push_back({0, '3'});
  out.push_back({0, 'x', 'y'});
  return out;
}

}  // namespace quelm::fuzz::wal_fuzz
