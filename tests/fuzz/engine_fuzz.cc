// The engine's readers of stored bytes:
//  - wal_replay: the shard files of a log, read beyond a checkpoint and ordered by global
//    position, then filtered by transaction. Input: one byte for the shard count (1 to 4), one
//    for the checkpoint, then the shard files' bytes, split into equal parts.
//  - shredded_row: a row of the shredded row store as the filtered search reads it.
#include <algorithm>
#include <type_traits>
#include <variant>

#include "base/utf8.h"
#include "fuzz_target.h"
#include "storage/engine/shredded_rows.h"
#include "storage/engine/wal_replay.h"
#include "storage/wal/sharded_wal.h"

namespace quelm::fuzz::engine_fuzz {
namespace {

Metadata as_metadata(const ShreddedRow& row) {
  Metadata m;
  // Not a structured binding: clang before 16 refuses to capture one in a lambda.
  for (const auto& entry : row) {
    const std::string& name = entry.first;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) m[name] = Value::integer(v);
          if constexpr (std::is_same_v<T, double>) m[name] = Value::float64(v);
          if constexpr (std::is_same_v<T, bool>) m[name] = Value::boolean(v);
          if constexpr (std::is_same_v<T, std::string>) m[name] = Value::string(v);
        },
        entry.second.value);
  }
  return m;
}

}  // namespace

// Any bytes decode; what they decode to is written back as a row that decodes to itself.
QUELM_FUZZ_TARGET(shredded_row) {
  const ShreddedRow row = decode_shredded_row(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, field] : row) {
    QUELM_FUZZ_CHECK(is_valid_utf8(name));
    if (const auto* text = std::get_if<std::string>(&field.value)) QUELM_FUZZ_CHECK(is_valid_utf8(*text));
  }
  const std::string bytes = encode_shredded_row(as_metadata(row));
  QUELM_FUZZ_CHECK(encode_shredded_row(as_metadata(decode_shredded_row(bytes))) == bytes);
  QUELM_FUZZ_CHECK(decode_shredded_row(bytes).size() == row.size());
}

QUELM_FUZZ_SEEDS(shredded_row) {
  const Metadata rows[] = {
      {{"a", Value::integer(5)}, {"b", Value::list_int({1})}},
      {{"f", Value::float64(-1.25)}, {"flag", Value::boolean(true)}, {"name", Value::string("caf\xC3\xA9")}},
      {{"\xC3\xA9t\xC3\xA9", Value::string("")}, {"n", Value::integer(INT64_MIN)}},
  };
  std::vector<std::vector<uint8_t>> out;
  for (const Metadata& m : rows) {
    const std::string row = encode_shredded_row(m);
    out.emplace_back(row.begin(), row.end());
  }
  return out;
}

QUELM_FUZZ_TARGET(wal_replay) {
  if (size < 2) return;
  clear_scratch_dir();
  const uint64_t shards = uint64_t(data[0] % 4) + 1;
  const uint64_t checkpoint = data[1];
  const std::filesystem::path base = scratch_dir() / "quelm.wal";
  const size_t part = (size - 2) / shards;
  for (uint64_t i = 0; i < shards; ++i) {
    const size_t len = i + 1 == shards ? size - 2 - i * part : part;
    write_scratch_file(wal_shard_path(base, i, shards).filename().string(), data + 2 + i * part, len);
  }
  auto log = read_log_for_replay(base, shards, 0, checkpoint, *FileOps::system());
  if (!log) return;
  uint64_t total = 0;
  for (uint64_t c : log->counts) total += c;
  QUELM_FUZZ_CHECK(log->records.size() <= total);
  for (size_t i = 0; i < log->records.size(); ++i) {
    QUELM_FUZZ_CHECK(log->records[i].position >= checkpoint);
    QUELM_FUZZ_CHECK(log->records[i].position / shards < log->counts[log->records[i].position % shards]);
    if (i > 0) QUELM_FUZZ_CHECK(log->records[i - 1].position < log->records[i].position);
  }
  QUELM_FUZZ_CHECK(mark_unfinished_transactions(log->records).size() == log->records.size());
}

QUELM_FUZZ_SEEDS(wal_replay) {
  clear_scratch_dir();
  const std::filesystem::path base = scratch_dir() / "seed.wal";
  std::vector<std::vector<uint8_t>> out;
  for (uint64_t shards : {1, 4}) {
    {
      ShardedWalOptions o;
      o.file_ops = FileOps::system();
      o.requested_shards = shards;
      o.sync_mode = kSyncNever;
      auto wal = ShardedWal::open(base, o);
      if (!wal) std::abort();
      const WalRecord records[] = {
          WalRecord{WalRecord::Insert{UnifiedNode(NodeId{1})}}, WalRecord{WalRecord::TxnBegin{3}},
          WalRecord{WalRecord::Delete{NodeId{1}}},              WalRecord{WalRecord::TxnCommit{3}},
          WalRecord{WalRecord::TxnBegin{4}},                    WalRecord{WalRecord::Insert{UnifiedNode(NodeId{2})}},
          WalRecord{WalRecord::TxnAbort{4}},                    WalRecord{WalRecord::Update{NodeId{5}, UnifiedNode(NodeId{5})}}};
      for (const WalRecord& r : records) {
        if (!(*wal)->append(r)) std::abort();
      }
    }
    // Equal parts: every shard's file padded to the longest, as the input format splits them.
    std::vector<std::vector<uint8_t>> files;
    size_t longest = 0;
    for (uint64_t i = 0; i < shards; ++i) {
      files.push_back(read_whole_file(wal_shard_path(base, i, shards)));
      longest = std::max(longest, files.back().size());
    }
    for (uint8_t checkpoint : {0, 3}) {
      std::vector<uint8_t> input = {uint8_t(shards - 1), checkpoint};
      for (auto& f : files) {
        std::vector<uint8_t> padded = f;
        padded.resize(longest, 0);
        input.insert(input.end(), padded.begin(), padded.end());
      }
      out.push_back(std::move(input));
    }
    clear_scratch_dir();
  }
  return out;
}

}  // namespace quelm::fuzz::engine_fuzz
