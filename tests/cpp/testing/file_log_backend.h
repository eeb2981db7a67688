// A small persistent StorageBackend for crash tests of the layers above the engine, standing in
// for the keyspace store: an in-memory backend whose every write (put, delete, batch) is first
// appended to a log file in the database directory and synced, and which replays that log when
// it opens. A record written whole survives a kill -9 of the process; a torn last record (a
// kill mid-append) is dropped at the next open and cut off the file. A batch is one record, so
// it survives whole or not at all.
//
// Record: payload length (4 bytes LE), CRC-32C of the payload (4 bytes LE), payload: the
// operation count (varint), then per operation a kind byte (0 put, 1 delete), the partition
// byte, the key (varint length and bytes) and, for a put, the value (the same).
//
// Thread-safety: one mutex orders the log appends and the in-memory applies of all writers, so
// the log replays in the order the writes took effect; reads go to the in-memory backend.
#pragma once

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crc32c.h"
#include "base/file_io.h"
#include "storage/backend/backend_registry.h"
#include "storage/backend/in_memory_backend.h"

namespace quelm::testing {

inline constexpr std::string_view kFileLogName = "test_backend.log";

class FileLogBackend final : public StorageBackend {
 public:
  // Opens (creating) the log in `dir` and replays it; every file call goes through `ops`. The
  // folder is synced, so that a new log's name outlives a power cut.
  static Result<std::shared_ptr<StorageBackend>> open(const std::filesystem::path& dir,
                                                      std::shared_ptr<FileOps> ops = FileOps::system()) {
    QUELM_TRY(create_dirs(dir, *ops));
    const std::filesystem::path path = dir / kFileLogName;
    ScopedFd fd = QUELM_TRY(open_fd(path, O_RDWR | O_CREAT | O_APPEND, 0644, *ops));
    QUELM_TRY(sync_dir(dir, *ops));
    const std::string log = QUELM_TRY(read_to_end(fd.get(), "test backend log", *ops));
    auto backend = std::shared_ptr<FileLogBackend>(new FileLogBackend(std::move(fd), ops));
    const size_t valid = QUELM_TRY(backend->replay(log));
    if (valid != log.size()) QUELM_TRY(set_len(backend->fd_.get(), valid, "cut torn tail", *ops));
    return std::shared_ptr<StorageBackend>(std::move(backend));
  }

  // The registry factory: the log in the database directory, through the system's calls.
  static Result<std::shared_ptr<StorageBackend>> factory(const std::filesystem::path& dir, const Config&, const std::shared_ptr<FileOps>&) {
    return open(dir);
  }
  // The same through the engine's file layer (a test's that cuts the power, say).
  static Result<std::shared_ptr<StorageBackend>> factory_on_engine_ops(const std::filesystem::path& dir, const Config&,
                                                                      const std::shared_ptr<FileOps>& ops) {
    return open(dir, ops);
  }

  bool persistent() const override { return true; }
  Result<std::vector<KeyValue>> scan(BackendPartition p) const override { return mem_.scan(p); }
  Result<std::unique_ptr<KeyValueIterator>> scan_prefix_iter(BackendPartition p,
                                                             std::string_view prefix) const override {
    return mem_.scan_prefix_iter(p, prefix);
  }
  Result<std::optional<std::string>> get(BackendPartition p, std::string_view key) const override {
    return mem_.get(p, key);
  }
  Result<std::vector<KeyValue>> get_many(BackendPartition p, const std::vector<std::string>& keys) const override {
    return mem_.get_many(p, keys);
  }
  Status put(BackendPartition p, std::string_view key, std::string_view value) override {
    std::vector<BackendWriteOp> ops;
    ops.push_back(BackendWriteOp::put(p, std::string(key), std::string(value)));
    return write_batch(std::move(ops));
  }
  Status del(BackendPartition p, std::string_view key) override {
    std::vector<BackendWriteOp> ops;
    ops.push_back(BackendWriteOp::del(p, std::string(key)));
    return write_batch(std::move(ops));
  }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    const Bytes record = encode(ops);
    std::lock_guard lock(mu_);
    QUELM_TRY(write_all(fd_.get(), record.data(), record.size(), "test backend append", *ops_));
    QUELM_TRY(sync_fd(fd_.get(), SyncKind::Data, "test backend sync", *ops_));
    return mem_.write_batch(std::move(ops));
  }
  uint32_t capabilities() const override { return InMemoryBackend::kCapabilities; }

 private:
  FileLogBackend(ScopedFd fd, std::shared_ptr<FileOps> ops) : ops_(std::move(ops)), fd_(std::move(fd)) {}

  static Bytes encode(const std::vector<BackendWriteOp>& ops) {
    Bytes payload;
    Encoder enc(payload);
    enc.varint(ops.size());
    for (const BackendWriteOp& op : ops) {
      if (const auto* put = std::get_if<BackendWriteOp::Put>(&op.op)) {
        enc.u8(0);
        enc.u8(uint8_t(put->partition));
        enc.bytes(as_bytes(put->key));
        enc.bytes(as_bytes(put->value));
      } else {
        const auto& del = std::get<BackendWriteOp::Delete>(op.op);
        enc.u8(1);
        enc.u8(uint8_t(del.partition));
        enc.bytes(as_bytes(del.key));
      }
    }
    Bytes record(8);
    const auto len = uint32_t(payload.size());
    const uint32_t crc = crc32c::value(payload);
    std::memcpy(record.data(), &len, 4);
    std::memcpy(record.data() + 4, &crc, 4);
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
  }

  static Result<std::vector<BackendWriteOp>> decode(ByteView payload) {
    Decoder dec(payload);
    const uint64_t count = QUELM_TRY(dec.varint64());
    std::vector<BackendWriteOp> ops;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t kind = QUELM_TRY(dec.u8());
      const auto partition = BackendPartition(QUELM_TRY(dec.u8()));
      const ByteView key_bytes = QUELM_TRY(dec.bytes());
      std::string key(as_chars(key_bytes));
      if (kind == 0) {
        const ByteView value = QUELM_TRY(dec.bytes());
        ops.push_back(BackendWriteOp::put(partition, std::move(key), std::string(as_chars(value))));
      } else {
        ops.push_back(BackendWriteOp::del(partition, std::move(key)));
      }
    }
    return ops;
  }

  // Applies every whole record; returns the length of the log they span.
  Result<size_t> replay(std::string_view log) {
    size_t pos = 0;
    while (log.size() - pos >= 8) {
      uint32_t len = 0;
      uint32_t crc = 0;
      std::memcpy(&len, log.data() + pos, 4);
      std::memcpy(&crc, log.data() + pos + 4, 4);
      if (log.size() - pos - 8 < len) break;
      const ByteView payload = as_bytes(log.substr(pos + 8, len));
      if (crc32c::value(payload) != crc) break;
      Result<std::vector<BackendWriteOp>> ops = decode(payload);
      if (!ops) break;
      QUELM_TRY(mem_.write_batch(std::move(*ops)));
      pos += 8 + len;
    }
    return pos;
  }

  InMemoryBackend mem_;
  std::mutex mu_;
  const std::shared_ptr<FileOps> ops_;
  ScopedFd fd_;  // the log, opened for appending; written under mu_
};

// A registry whose persistent kind is the file-log backend.
inline BackendRegistry file_log_registry() {
  BackendRegistry r = BackendRegistry::default_registry();
  r.register_factory(BackendKind::Ostrel, &FileLogBackend::factory);
  return r;
}

}  // namespace quelm::testing
