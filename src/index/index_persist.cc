#include "index/index_persist.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "base/hash.h"
#include "base/log.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "index/index_file_writer.h"
#include "index/index_validate.h"

namespace quelm {
namespace {

constexpr std::string_view kTarget = "quelm::index";

// Writes the writer's output: pieces of at least kIndexSaveBufferBytes (the node batches) go
// to the file as they are, smaller ones (the head, the trailer, small batches) are gathered
// first, so that a save makes a few large writes and no call per node.
class FileSink {
 public:
  FileSink(int fd, std::string context, FileOps& ops)
      : fd_(fd), context_(std::move(context)), ops_(ops), buf_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity)) {}
  Status put(const uint8_t* p, size_t n) {
    if (n == 0) return ok();  // an empty list's bytes may be a null pointer, which memcpy must not get
    written_ += n;
    hash_.update(ByteView(p, n));
    if (n >= kCapacity) {
      QUELM_TRY(flush());
      return write_out(p, n);
    }
    if (n > kCapacity - used_) QUELM_TRY(flush());
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
    return ok();
  }
  uint64_t position() const { return written_; }
  u128 digest() const { return hash_.digest(); }
  Status flush() {
    QUELM_TRY(write_out(buf_.get(), used_));
    used_ = 0;
    return ok();
  }

 private:
  Status write_out(const uint8_t* p, size_t n) {
    if (n == 0) return ok();
    auto r = write_all(fd_, p, n, context_, ops_);
    if (!r) return fail(r.error());
    out_ += n;
    // The disk writes what came so far while the next batches are encoded, so that the sync
    // at the end waits only for the last few megabytes instead of the whole file.
    if (out_ - kicked_ >= kIndexSaveWritebackBytes) {
      start_writeback(fd_, kicked_, out_ - kicked_, ops_);
      kicked_ = out_;
    }
    return ok();
  }

  static constexpr size_t kCapacity = kIndexSaveBufferBytes;
  int fd_;
  std::string context_;
  FileOps& ops_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;  // handed to put()
  uint64_t out_ = 0;      // written to the file
  uint64_t kicked_ = 0;   // of which the write-back was started
  Hasher128 hash_;
};

// Everything up to the rename: the temporary file written whole and synced. Returns the
// checksum of its bytes.
Result<u128> write_temp(const CPIndex& index, const std::filesystem::path& tmp, uint64_t saved_at_ms, FileOps& ops) {
  auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ops);
  if (!fd) return fail(fd.error());
  FileSink sink(fd->get(), tmp.string(), ops);
  QUELM_TRY(index_file::Writer<FileSink>(sink).write(index, saved_at_ms));
  QUELM_TRY(sink.flush());
  auto s = sync_fd(fd->get(), SyncKind::All, tmp.string(), ops);
  if (!s) return fail(s.error());
  return sink.digest();
}

std::string sum_text(u128 sum) { return fmt::format("{:016x}{:016x}\n", u128_hi(sum), u128_lo(sum)); }

std::filesystem::path temp_of(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// The sum file's temporary, written whole and synced, ready to be renamed.
Status write_sum_temp(const std::filesystem::path& path, u128 sum, FileOps& ops) {
  const std::filesystem::path tmp = temp_of(index_sum_path(path));
  auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ops);
  if (!fd) return fail(fd.error());
  const std::string text = sum_text(sum);
  if (auto w = write_all(fd->get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), tmp.string(), ops);
      !w) {
    return fail(w.error());
  }
  if (auto d = sync_fd(fd->get(), SyncKind::All, tmp.string(), ops); !d) return fail(d.error());
  return ok();
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to, FileOps& ops) {
  if (ops.rename(from.c_str(), to.c_str()) != 0) return fail(Error::io_errno(errno, from.string()));
  return ok();
}

// Renames the synced sum temporary over the sum file once the index file is in place. A
// crash between the two renames leaves the new file beside the old sum and the new sum still
// under its temporary name: the loader takes the file when it matches that pending sum, and
// finishes the rename (check_sum). When the rename fails, the old sum goes too, so that the
// new file loads unchecked rather than being rebuilt.
Status install_sum(const std::filesystem::path& path, FileOps& ops) {
  const std::filesystem::path sum = index_sum_path(path);
  if (auto r = rename_over(temp_of(sum), sum, ops); !r) {
    (void)remove_file(temp_of(sum), ops);
    (void)remove_file(sum, ops);
    return r;
  }
  return ok();
}

}  // namespace

std::filesystem::path index_sum_path(const std::filesystem::path& path) { return path.string() + ".sum"; }

Status persist_to_file(const CPIndex& index, const std::filesystem::path& path, std::optional<uint64_t> saved_at_ms,
                       FileOps& ops) {
  const std::filesystem::path tmp = temp_of(path);
  const std::filesystem::path sum_tmp = temp_of(index_sum_path(path));
  auto sum = write_temp(index, tmp, saved_at_ms.value_or(index_file_clock_ms()), ops);
  Status staged = sum ? write_sum_temp(path, *sum, ops) : Status(fail(sum.error()));
  if (staged) staged = rename_over(tmp, path, ops);
  if (!staged) {
    (void)remove_file(tmp, ops);
    (void)remove_file(sum_tmp, ops);
    return staged;
  }
  QUELM_TRY(install_sum(path, ops));
  auto d = sync_parent_dir(path, ops);
  if (!d) return fail(d.error());
  log_info(kTarget, "HNSW index persisted (streaming)",
           {{"path", path.string()}, {"node_count", index.node_count()}});
  return ok();
}

namespace {

// A save killed between its two renames left the new file beside the old sum, with the new
// sum, written and synced before the file's rename, under "<path>.sum.tmp". A file whose
// digest is that pending sum is the one the save wrote, whole. Only read here: the rename is
// finished by install_pending_sum, at the first write of a caller that may write.
bool matches_pending_sum(const std::filesystem::path& path, const std::string& computed, FileOps& ops) {
  auto pending = read_file_if_exists(temp_of(index_sum_path(path)), ops);
  return pending && *pending && **pending == computed;
}

// Whether the whole index file at `path`, of `size` bytes hashing to `digest`, matches its sum
// file (false) or the sum a save left pending between its renames (true); an error saying why
// neither. A missing sum file (an index saved before sums were written) passes, with one info
// event; one that cannot be read or parsed does not.
Result<bool> check_sum(const std::filesystem::path& path, u128 digest, size_t size, FileOps& ops) {
  const std::filesystem::path sum_path = index_sum_path(path);
  auto text = read_file_if_exists(sum_path, ops);
  if (!text) return fail(text.error());
  if (!*text) {
    log_info(kTarget, "vector_index.bin has no checksum file (saved before checksums); loading it unchecked",
             {{"path", path.string()}});
    return false;
  }
  const std::string computed = sum_text(digest);
  if (**text == computed) return false;
  if (matches_pending_sum(path, computed, ops)) {
    log_info(kTarget, "vector_index.bin saved by an interrupted save: it matches its pending checksum",
             {{"path", path.string()}});
    return true;
  }
  return fail(Error(IoError::other(
      fmt::format("checksum mismatch: {} holds {:?}, the file's {} bytes hash to {}", sum_path.string(),
                  std::string_view(**text).substr(0, 64), size, computed.substr(0, 32)),
      "InvalidData")));
}

// The index from a file whose scan ran beside its hashing: the sum is checked first, so that a
// damaged file fails on its sum, as it would if it were checked before the scan.
// `sum_pending`: whether the pending sum vouched for it (check_sum).
Result<std::unique_ptr<CPIndex>> checked_build(const std::filesystem::path& path, Result<IndexFileScan> scanned,
                                               u128 digest, size_t size, std::vector<std::string>& violations,
                                               bool& sum_pending, FileOps& ops) {
  sum_pending = QUELM_TRY(check_sum(path, digest, size, ops));
  if (!scanned) return fail(scanned.error());
  return std::move(*scanned).build(&violations);
}

void warn_violations(const std::vector<std::string>& violations) {
  if (violations.empty()) return;
  log_warn(kTarget, "HNSW index has integrity violations after deserialization",
           {{"violation_count", violations.size()}});
  for (size_t i = 0; i < violations.size() && i < 5; ++i) {
    log_warn(kTarget, "HNSW integrity violation", {{"violation", violations[i]}});
  }
}

// Reads a file into a buffer in pieces on the calling thread, while one scan on another thread
// reads each byte once it is in (ByteSupply) and hashes the pieces as they come.
class PieceReader final : public ByteSupply {
 public:
  PieceReader(int fd, uint8_t* dst, size_t size, std::string context, FileOps& ops)
      : fd_(fd), dst_(dst), size_(size), context_(std::move(context)), ops_(ops) {}

  // Reads until the end, a short piece (the file was cut: got() tells how much came) or an
  // error, which it returns; then wakes the scan for good.
  Status read_all() {
    Status result = ok();
    size_t at = 0;
    while (at < size_) {
      const size_t want = std::min(kIndexLoadPieceBytes, size_ - at);
      auto got = read_full_at(fd_, dst_ + at, want, at, context_, ops_);
      if (!got) {
        result = fail(got.error());
        break;
      }
      at += *got;
      if (*got < want) break;
      in_.store(at, std::memory_order_release);
      in_.notify_all();
    }
    got_ = at;
    in_.store(at | kStopped, std::memory_order_release);
    in_.notify_all();
    return result;
  }
  // Once read_all and the scan are done: how much came, and its digest.
  size_t got() const { return got_; }
  u128 digest() {
    (void)wait_for(size_);  // what the scan did not ask for (it may stop early)
    return hash_.digest();
  }

  // Called by the scan, and then by digest(): by one thread at a time.
  size_t wait_for(size_t end) override {
    uint64_t in = in_.load(std::memory_order_acquire);
    while ((in & ~kStopped) < end && !(in & kStopped)) {
      in_.wait(in, std::memory_order_acquire);
      in = in_.load(std::memory_order_acquire);
    }
    const size_t arrived = static_cast<size_t>(in & ~kStopped);
    hash_.update(ByteView(dst_ + hashed_, arrived - hashed_));
    hashed_ = arrived;
    return arrived;
  }

 private:
  static constexpr uint64_t kStopped = uint64_t{1} << 63;
  int fd_;
  uint8_t* dst_;
  size_t size_;
  std::string context_;
  FileOps& ops_;
  size_t got_ = 0;
  std::atomic<uint64_t> in_{0};  // bytes in, with kStopped once no more will come
  Hasher128 hash_;               // of the bytes up to hashed_; used by the waiting side
  size_t hashed_ = 0;
};

// The buffer a copy-mode load reads the file into: fresh pages, which the kernel zeroes and
// nothing else does, as every byte is read over. Plain pages, not large ones: a load is most
// often the first in its process, and where free memory is short or fragmented a large-page
// fault must first find or assemble 2 MiB (compaction stalls were counted in some such loads)
// and zero it whole. First loads of a 95 MB file in fresh processes, 15 pairs alternating:
// median 0.70 s with large pages asked for, 0.35 s without; loads repeated in one process, which
// reuse the pages earlier ones gave back, are some 15% faster with them.
class LoadBuffer {
 public:
  static std::unique_ptr<LoadBuffer> make(size_t size) {
    const size_t span = std::max<size_t>(size, 1);
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<LoadBuffer>(new LoadBuffer(static_cast<uint8_t*>(p), span));
  }
  ~LoadBuffer() { munmap(data_, span_); }
  LoadBuffer(const LoadBuffer&) = delete;
  LoadBuffer& operator=(const LoadBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  LoadBuffer(uint8_t* data, size_t span) : data_(data), span_(span) {}
  uint8_t* data_;
  size_t span_;
};

// The whole file in a new buffer, scanned while it is read; nothing, without an event, when a
// read fails. A file that ends before its size said is scanned again as read: it fails on its
// sum, or, without one, as the reader finds it. `sum_pending` as for checked_build.
std::unique_ptr<CPIndex> load_copy(const std::filesystem::path& path, bool& sum_pending, FileOps& ops) {
  auto fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd) return nullptr;
  auto size = fd_size(fd->get(), {}, ops);
  if (!size) return nullptr;
  auto bytes = LoadBuffer::make(*size);
  if (!bytes) return nullptr;
  const ByteView whole(bytes->data(), *size);
  PieceReader reader(fd->get(), bytes->data(), *size, path.string(), ops);
  std::optional<Result<IndexFileScan>> scanned;
  tbb::task_group scan;
  scan.run([&] { scanned.emplace(IndexFileScan::scan(whole, &reader)); });
  const Status read = reader.read_all();
  scan.wait();
  if (!read) return nullptr;
  if (reader.got() < *size) scanned.emplace(IndexFileScan::scan(whole.first(reader.got()), nullptr));
  std::vector<std::string> violations;
  auto index =
      checked_build(path, std::move(*scanned), reader.digest(), reader.got(), violations, sum_pending, ops);
  if (!index) {
    log_warn(kTarget, "Corrupt vector_index.bin \u2014 will rebuild and overwrite", {{"err", index.error().message()}});
    return nullptr;
  }
  log_info(kTarget, "HNSW cold-start: loaded memory-copied index from file",
           {{"path", path.string()}, {"node_count", (*index)->node_count()}});
  warn_violations(violations);
  return std::move(*index);
}

std::unique_ptr<CPIndex> load_mapped(const std::filesystem::path& path, bool& sum_pending, FileOps& ops) {
  auto fd = open_fd(path, O_RDWR, 0666, ops);
  if (!fd) return nullptr;
  const uint64_t size = fd_size(fd->get(), {}, ops).value_or(0);
  if (size < 64) {
    log_warn(kTarget, fmt::format("HNSW index file too small ({} bytes) \u2014 will rebuild", size));
    return nullptr;
  }
  auto length = fd_size(fd->get(), {}, ops);
  auto mapping = length ? MappedFile::map(fd->get(), *length, true, path.string())
                        : IoResult<std::shared_ptr<MappedFile>>(tl::unexpected(length.error()));
  if (!mapping) {
    log_warn(kTarget, "Failed to mmap HNSW index file \u2014 will rebuild", {{"err", Error(mapping.error()).message()}});
    return nullptr;
  }
  const ByteView bytes = (*mapping)->bytes();
  // The sum and the scan each read the whole mapping: side by side.
  u128 digest = 0;
  std::optional<Result<IndexFileScan>> scanned;
  tbb::parallel_invoke([&] { digest = hash128(bytes); },
                       [&] { scanned.emplace(IndexFileScan::scan(bytes, nullptr)); });
  std::vector<std::string> violations;
  auto index = checked_build(path, std::move(*scanned), digest, bytes.size(), violations, sum_pending, ops);
  if (!index) {
    log_warn(kTarget, "Corrupt vector_index.bin \u2014 will rebuild and overwrite", {{"err", index.error().message()}});
    return nullptr;
  }
  log_info(kTarget, "HNSW cold-start: loaded index from mmap file",
           {{"path", path.string()}, {"node_count", (*index)->node_count()}});
  (*index)->set_backend(IndexBackend::mmap_file(path, std::move(*mapping)));
  warn_violations(violations);
  return std::move(*index);
}

}  // namespace

LoadedIndexFile load_index_file(const std::filesystem::path& path, bool map, FileOps& ops) {
  const auto status = file_status(path, ops);
  if (!status) {
    log_warn(kTarget, "Cannot inspect vector_index.bin \u2014 will rebuild and overwrite",
             {{"err", Error(status.error()).message()}});
    return {};
  }
  if (!*status) return {};
  LoadedIndexFile out;
  out.index = map ? load_mapped(path, out.sum_pending, ops) : load_copy(path, out.sum_pending, ops);
  if (!out.index) out.sum_pending = false;
  return out;
}

Status install_pending_sum(const std::filesystem::path& path, FileOps& ops) {
  if (Status r = rename_over(temp_of(index_sum_path(path)), index_sum_path(path), ops); !r) {
    log_warn(kTarget, "vector_index.bin matches its pending checksum, which could not be put in place",
             {{"path", path.string()}, {"err", r.error().message()}});
    return r;
  }
  if (auto d = sync_parent_dir(path, ops); !d) return fail(d.error());
  log_info(kTarget, "vector_index.bin saved by an interrupted save: its pending checksum put in place",
           {{"path", path.string()}});
  return ok();
}

std::unique_ptr<CPIndex> load_from_file(const std::filesystem::path& path, bool map, FileOps& ops) {
  LoadedIndexFile loaded = load_index_file(path, map, ops);
  // A failure is only warned of: the next load finds the same pair.
  if (loaded.sum_pending) (void)install_pending_sum(path, ops);
  return std::move(loaded.index);
}

namespace {

// Writes `bytes` over `path` atomically, with their sum: both files are renamed, in the order
// of persist_to_file, before it returns. Gives the new file, open for reading and writing.
Result<ScopedFd> replace_with_sum(const std::filesystem::path& path, const Bytes& bytes, FileOps& ops) {
  const std::filesystem::path sum_tmp = temp_of(index_sum_path(path));
  if (auto s = write_sum_temp(path, hash128(bytes), ops); !s) {
    (void)remove_file(sum_tmp, ops);
    return fail(s.error());
  }
  ReplaceOptions options;
  options.sync_dir = false;
  auto fd = replace_atomically(path, bytes, options, ops);
  if (!fd) {
    (void)remove_file(sum_tmp, ops);
    return fail(fd.error().error);
  }
  QUELM_TRY(install_sum(path, ops));
  if (auto d = sync_parent_dir(path, ops); !d) return fail(d.error());
  return std::move(*fd);
}

// replace_with_sum, then the new file mapped writable and shared.
Result<std::shared_ptr<MappedFile>> replace_and_map(const std::filesystem::path& path, const Bytes& bytes,
                                                    FileOps& ops) {
  const ScopedFd fd = QUELM_TRY(replace_with_sum(path, bytes, ops));
  auto mapping = MappedFile::map(fd.get(), bytes.size(), true, path.string());
  if (!mapping) return fail(mapping.error());
  return std::move(*mapping);
}

}  // namespace

Status persist_bytes(const std::filesystem::path& path, const Bytes& bytes, FileOps& ops) {
  QUELM_TRY(replace_with_sum(path, bytes, ops));
  log_info(kTarget, "HNSW index persisted (from a copy)", {{"path", path.string()}, {"bytes", bytes.size()}});
  return ok();
}

Result<std::unique_ptr<CPIndex>> persist_mmap(const CPIndex& index, const std::filesystem::path& path, FileOps& ops) {
  const Bytes bytes = QUELM_TRY(serialize_to_bytes(index));
  auto mapping = replace_and_map(path, bytes, ops);
  if (!mapping) return fail(mapping.error());
  auto fresh = deserialize_from_bytes(bytes);
  if (!fresh) return fail(IoError::other(fresh.error().message(), "InvalidData"));
  (*fresh)->set_backend(IndexBackend::mmap_file(path, std::move(*mapping)));
  return std::move(*fresh);
}

Status sync_to_mmap(CPIndex& index, FileOps& ops) {
  if (index.backend().kind == IndexBackend::Kind::InMemory) return ok();
  const std::filesystem::path path = index.backend().path;
  const Bytes bytes = QUELM_TRY(serialize_to_bytes(index));
  auto mapping = replace_and_map(path, bytes, ops);
  if (!mapping) return fail(mapping.error());
  index.set_backend(IndexBackend::mmap_file(path, std::move(*mapping)));
  log_info(kTarget, "HNSW MMap synced & zero-copy pointers re-mapped via atomic rename",
           {{"path", path.string()}, {"node_count", index.node_count()}, {"bytes", bytes.size()}});
  return ok();
}

std::optional<uint64_t> mmap_resident_bytes(const IndexBackend& backend) {
  switch (backend.kind) {
    case IndexBackend::Kind::InMemory:
      return std::nullopt;
    case IndexBackend::Kind::MmapFile:
      if (!backend.mapping) return std::nullopt;
      return get_resident_bytes_impl(backend.mapping->data(), backend.mapping->size());
    case IndexBackend::Kind::MmapFresh:
      break;
  }
  // A statistic read for a report: no write path hangs on it, so the system's calls serve.
  FileOps& ops = *FileOps::system();
  auto fd = open_fd(backend.path, O_RDONLY, 0, ops);
  if (!fd) {
    log_debug(kTarget, fmt::format("mmap_resident_bytes fallback: failed to open {}: {}", backend.path.string(),
                                   Error(fd.error()).message()));
    return std::nullopt;
  }
  auto size = fd_size(fd->get(), {}, ops);
  auto mapping = size ? MappedFile::map(fd->get(), *size, false, backend.path.string())
                      : IoResult<std::shared_ptr<MappedFile>>(tl::unexpected(size.error()));
  if (!mapping) {
    log_debug(kTarget, fmt::format("mmap_resident_bytes fallback: failed to mmap {}: {}", backend.path.string(),
                                   Error(mapping.error()).message()));
    return std::nullopt;
  }
  return get_resident_bytes_impl((*mapping)->data(), (*mapping)->size());
}

void warn_validation_violations(const CPIndex& index) { warn_violations(validate_index(index)); }

}  // namespace quelm
