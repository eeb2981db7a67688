// A file layer that loses what a power cut loses. Every call goes to the real files, and beside
// them the layer keeps what a completed sync made durable, by the strict POSIX rules:
//  - a file's length and bytes are those of its last fsync or fdatasync (a new file's: none);
//  - a folder's entries are those of its last sync: a create, rename or unlink lasts only once
//    the folder it changed is synced, and a new folder, with all it holds, only once its parent
//    is synced too.
// A sync costs the layer nothing: the bytes a later write or truncation overwrites below the
// durable length are kept as pre-images (large sparse files are never copied), and the system's
// own sync is not even made, as the layer's record is what counts.
//
//   cut_at(n, s)  the n-th call of the set s from now (of kEveryCallButTheLock, as
//                 crash_cuts.h counts, unless another set is given) and every later call of any
//                 kind fail with EIO without reaching the system: the power went there;
//                 cut_now() does it at once
//   before_calls  a hook before each of some calls on a path ending with a suffix (a test
//                 stalls a thread there), told the call and its path if it asks
//   restore(m)    once the process is gone (every handle closed), rewrites the modelled folder
//                 to what was durable at the cut, for the test to reopen with the real files
//   length_now,   a file's length when a write returned, and whether a sync before the cut
//   durable_through  covered it: which writes a log that defers its syncs made durable
//
// Mapped files. Bytes written through a shared mapping bypass the layer, and the kernel writes
// a dirty mapped page back whenever it likes, before or after any sync, in any order. The files
// the test names as mapped are therefore kept whole instead: their data (holes skipped) at each
// sync and at the cut. Below the durable length a restore takes either: MappedBytes::AsAtCut
// (every dirty page reached the disk) or AsAtLastSync (none did), the two ends of what a cut
// leaves; or, with restore_pages, any mix of them page by page (kPageBytes), as a cut in the
// middle of a writeback leaves them: a test names the pages that reached the disk among those
// that differ (mapped_pages_differing). Past the durable length nothing survives, mapped or not.
//
// Only the folder given and what is below it is modelled; calls on other paths pass (and fail
// after the cut). The layer keeps a hard link to every file it models in the stash folder (on
// the same file system), so that no unlink or rename over a file loses bytes a restore needs.
//
// Thread-safe: one mutex guards the model and is held across each call, so that the model sees
// the calls in the order the system made them; hooks run outside it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "testing/failing_file_ops.h"

namespace quelm::testing {

class PowerCutFileOps : public FileOps {
 public:
  enum class MappedBytes : uint8_t { AsAtCut, AsAtLastSync };
  // The unit the system writes mapped bytes back in.
  static constexpr uint64_t kPageBytes = 4096;
  // A page of a mapped file below its durable length. `file` names the file for this layer
  // (stable across the restores of one run); `page` is its index, 0 the file's first.
  struct MappedPage {
    std::string file;
    uint64_t page = 0;
    bool operator==(const MappedPage&) const = default;
  };

  struct Call {
    FileOp op;
    std::string path;  // the path named, or the file a descriptor reaches; empty when unknown
  };

  // `top`: an existing folder, which with everything in it now counts as durable; `stash`: an
  // empty folder on the same file system, outside `top`; `mapped`: whether a file of this name
  // is written through a mapping (asked once, when the layer first meets the file).
  PowerCutFileOps(std::filesystem::path top, std::filesystem::path stash,
                  std::function<bool(std::string_view name)> mapped = {})
      : top_(std::move(top)), stash_(std::move(stash)), mapped_(std::move(mapped)) {
    std::lock_guard lock(mu_);
    top_id_ = *adopt(top_);
  }

  // The `nth` call of `which` from now, and every counted call after it, fail.
  void cut_at(size_t nth, FileOpSet which = kEveryCallButTheLock) {
    std::lock_guard lock(mu_);
    cut_ops_ = which;
    cut_left_ = nth;
  }
  void cut_now() {
    std::lock_guard lock(mu_);
    cut_locked();
  }
  bool cut() const {
    std::lock_guard lock(mu_);
    return cut_;
  }
  // Counted calls so far, the one the cut failed excluded.
  size_t count() const {
    std::lock_guard lock(mu_);
    return counted_;
  }
  // Whether a mapped file's bytes below its durable length differ between the cut and its last
  // sync: only then does a restore's MappedBytes matter.
  bool mapped_bytes_differ() const {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : files_) {
      if (!t.mapped || !t.at_cut) continue;
      if (differ(*t.at_cut, t.synced, t.durable_len)) return true;
    }
    return false;
  }
  // The pages of mapped files below their durable length whose bytes differ between the cut
  // and the last sync, in the order restore_pages asks about them.
  std::vector<MappedPage> mapped_pages_differing() const {
    std::lock_guard lock(mu_);
    std::vector<MappedPage> out;
    for (const auto& [id, t] : files_) {
      if (!t.mapped || !t.at_cut) continue;
      for (const uint64_t page : differing_pages(t)) out.push_back({stash_name(id), page});
    }
    return out;
  }
  // The folder entries a restore takes back, each a path below the top folder: "+path" for an
  // entry the restore brings back (removed or renamed away since its folder's last sync, or
  // replaced), "-path" for one it takes away (made or renamed there since).
  std::vector<std::string> undone_entries() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    describe_undone(top_id_, "", out);
    return out;
  }

  // A file, whatever names it has later, and a length of it: taken when a write returns, and
  // asked after the cut whether a completed sync covered that much of the file.
  struct FileLength {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t length = 0;
  };
  // The file at `path` and its length now; none when no file is there.
  std::optional<FileLength> length_now(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileLength{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size)};
  }
  // Whether a completed sync of the file (before the cut) covered its first `length` bytes,
  // whatever became of its names since (false for a file outside the modelled folder).
  bool durable_through(const FileLength& file) const {
    std::lock_guard lock(mu_);
    const auto it = files_.find(NodeId{file.dev, file.ino});
    return it != files_.end() && it->second.durable_len >= file.length;
  }

  // The counted calls that reached the system, in order (when record_calls is on).
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The call the cut failed, when a counted call did.
  std::optional<Call> cut_call() const {
    std::lock_guard lock(mu_);
    return cut_call_;
  }
  void record_calls(bool on) {
    std::lock_guard lock(mu_);
    record_ = on;
  }
  // `hook` runs before each of `ops` on a path ending with `suffix`, before the call is counted.
  void before_calls(FileOpSet ops, std::string suffix, std::function<void()> hook) {
    before_calls(ops, std::move(suffix), [hook = std::move(hook)](const Call&) { hook(); });
  }
  // The same, told which call it precedes: one hook can then tell apart the files of a suffix
  // ("" for any), as a test that stalls two threads at two files does.
  void before_calls(FileOpSet ops, std::string suffix, std::function<void(const Call&)> hook) {
    std::lock_guard lock(mu_);
    before_ = {ops, std::move(suffix), std::move(hook)};
  }

  // Rewrites the modelled folder to its durable state: its entries removed, then every durable
  // folder and file made anew. Call it after the cut, once nothing has the files open; call it
  // again for the other MappedBytes (the stash and the model are left as they are).
  void restore(MappedBytes mapped_bytes) {
    restore_pages([mapped_bytes](const MappedPage&) { return mapped_bytes == MappedBytes::AsAtCut; });
  }
  // As restore, with each page of a mapped file that differs between the cut and the last sync
  // taken as at the cut where `as_at_cut` says so, else as of the last sync.
  void restore_pages(const std::function<bool(const MappedPage&)>& as_at_cut) {
    std::lock_guard lock(mu_);
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(top_)) entries.push_back(entry.path());
    for (const std::filesystem::path& entry : entries) std::filesystem::remove_all(entry);
    build_folder(top_id_, top_, as_at_cut);
  }

  // ---- FileOps ----

  int open(const char* path, int flags, mode_t mode) override {
    return open_like(FileOp::Open, AT_FDCWD, path, flags, [&] { return FileOps::open(path, flags, mode); });
  }
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    return open_like(FileOp::Openat, dir_fd, path, flags, [&] { return FileOps::openat(dir_fd, path, flags, mode); });
  }
  int mkdir(const char* path, mode_t mode) override {
    return mkdir_like(FileOp::Mkdir, AT_FDCWD, path, [&] { return FileOps::mkdir(path, mode); });
  }
  int mkdirat(int dir_fd, const char* path, mode_t mode) override {
    return mkdir_like(FileOp::Mkdirat, dir_fd, path, [&] { return FileOps::mkdirat(dir_fd, path, mode); });
  }
  int rename(const char* from, const char* to) override {
    return rename_like(FileOp::Rename, AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return FileOps::rename(from, to); });
  }
  int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned flags) override {
    return rename_like(FileOp::Renameat, from_dir_fd, from, to_dir_fd, to, flags,
                       [&] { return FileOps::renameat(from_dir_fd, from, to_dir_fd, to, flags); });
  }
  int unlink(const char* path) override {
    return unlink_like(FileOp::Unlink, AT_FDCWD, path, [&] { return FileOps::unlink(path); });
  }
  int unlinkat(int dir_fd, const char* path, int flags) override {
    return unlink_like(FileOp::Unlinkat, dir_fd, path, [&] { return FileOps::unlinkat(dir_fd, path, flags); });
  }
  ssize_t write(int fd, const void* data, size_t n) override {
    return write_like(FileOp::Write, fd, n, std::nullopt, [&] { return FileOps::write(fd, data, n); });
  }
  ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) override {
    return write_like(FileOp::Pwrite, fd, n, uint64_t(offset), [&] { return FileOps::pwrite(fd, data, n, offset); });
  }
  int ftruncate(int fd, off_t length) override {
    std::unique_lock lock = admit(FileOp::Ftruncate, fd);
    if (!lock) return refused<int>();
    if (Tracked* t = tracked_fd(fd); t && !t->mapped) {
      const uint64_t len = size_of(fd);
      if (uint64_t(length) < len) keep_pre_image(fd_id(fd), *t, uint64_t(length), len);
    }
    return FileOps::ftruncate(fd, length);
  }
  int fsync(int fd) override { return sync_like(is_dir(fd) ? FileOp::DirSync : FileOp::Fsync, fd); }
  int fdatasync(int fd) override { return sync_like(FileOp::Fdatasync, fd); }
  // Advice only: nothing becomes durable, and the system need not hear of it.
  int sync_file_range(int fd, off_t, off_t, unsigned) override {
    std::unique_lock lock = admit(FileOp::SyncRange, fd);
    return lock ? 0 : refused<int>();
  }

  // Blocks given without a change of length or content: nothing for a cut to take back.
  int fallocate(int fd, int mode, off_t offset, off_t len) override {
    return pass(FileOp::Fallocate, fd, [&] { return FileOps::fallocate(fd, mode, offset, len); });
  }

  ssize_t read(int fd, void* dst, size_t n) override {
    return pass(FileOp::Read, fd, [&] { return FileOps::read(fd, dst, n); });
  }
  ssize_t pread(int fd, void* dst, size_t n, off_t offset) override {
    return pass(FileOp::Pread, fd, [&] { return FileOps::pread(fd, dst, n, offset); });
  }
  int stat(const char* path, struct stat* st) override {
    return pass(FileOp::Stat, path, [&] { return FileOps::stat(path, st); });
  }
  int lstat(const char* path, struct stat* st) override {
    return pass(FileOp::Lstat, path, [&] { return FileOps::lstat(path, st); });
  }
  int fstat(int fd, struct stat* st) override { return pass(FileOp::Fstat, fd, [&] { return FileOps::fstat(fd, st); }); }
  DIR* opendir(const char* path) override { return pass(FileOp::Opendir, path, [&] { return FileOps::opendir(path); }); }
  struct dirent* readdir(DIR* dir) override {
    return pass(FileOp::Readdir, ::dirfd(dir), [&] { return FileOps::readdir(dir); });
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return pass(FileOp::Lseek, fd, [&] { return FileOps::lseek(fd, offset, whence); });
  }
  char* realpath(const char* path, char* resolved) override {
    return pass(FileOp::Realpath, path, [&] { return FileOps::realpath(path, resolved); });
  }
  // A lock and a listing's close die with the process: never counted, never failed.
  int flock(int fd, int operation) override { return FileOps::flock(fd, operation); }
  int closedir(DIR* dir) override { return FileOps::closedir(dir); }

 private:
  // A file or folder, whatever its names.
  struct NodeId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const NodeId&) const = default;
  };
  // Bytes of a file at `offset`.
  struct Extent {
    uint64_t offset = 0;
    std::string bytes;
  };
  // What [begin, end) of a file held: the extents of its data, zeros elsewhere.
  struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::vector<Extent> data;
  };
  struct Folder {
    std::map<std::string, NodeId> now;
    std::map<std::string, NodeId> durable;
  };
  struct Tracked {
    bool mapped = false;
    uint64_t durable_len = 0;
    // Plain files: what writes and truncations since the last sync overwrote below the durable
    // length, oldest first.
    std::vector<Range> undo;
    // Mapped files: the data at the last sync, and at the cut.
    Range synced;
    std::optional<Range> at_cut;
  };

  // ---- the calls ----

  template <class R>
  static R refused() {
    errno = EIO;
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return R(-1);
    }
  }

  // Runs the hook that applies, then counts the call: a lock on the model, or none when the
  // power is gone (the call must fail without reaching the system).
  std::unique_lock<std::mutex> admit(FileOp op, std::string_view path) {
    std::function<void(const Call&)> hook;
    {
      std::lock_guard lock(mu_);
      if (before_.hook && before_.ops.contains(op) && path.ends_with(before_.suffix)) hook = before_.hook;
    }
    if (hook) hook(Call{op, std::string(path)});
    std::unique_lock lock(mu_);
    if (!cut_ && cut_left_ != kNever && cut_ops_.contains(op) && cut_left_-- == 0) {
      cut_locked();
      cut_call_ = Call{op, std::string(path)};
    }
    if (cut_) {
      lock.unlock();
      return {};
    }
    ++counted_;
    if (record_) calls_.push_back({op, std::string(path)});
    return lock;
  }
  std::unique_lock<std::mutex> admit(FileOp op, int fd) { return admit(op, wants_paths() ? path_of(fd) : ""); }

  bool wants_paths() {
    std::lock_guard lock(mu_);
    return record_ || before_.hook || cut_left_ != kNever;
  }

  template <class F>
  auto pass(FileOp op, int fd, F&& call) -> decltype(call()) {
    std::unique_lock lock = admit(op, fd);
    if (!lock) return refused<decltype(call())>();
    return call();
  }
  template <class F>
  auto pass(FileOp op, const char* path, F&& call) -> decltype(call()) {
    std::unique_lock lock = admit(op, path);
    if (!lock) return refused<decltype(call())>();
    return call();
  }

  template <class F>
  int open_like(FileOp op, int dir_fd, const char* name, int flags, F&& call) {
    std::unique_lock lock = admit(op, at_path(dir_fd, name));
    if (!lock) return refused<int>();
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return call();
    struct stat before;
    const bool existed = ::fstatat(dir_fd, name, &before, 0) == 0;
    if (existed && (flags & O_TRUNC) && S_ISREG(before.st_mode)) {
      const NodeId id{uint64_t(before.st_dev), uint64_t(before.st_ino)};
      if (auto it = files_.find(id); it != files_.end() && !it->second.mapped) {
        keep_pre_image(id, it->second, 0, uint64_t(before.st_size));
      }
    }
    const int fd = call();
    if (fd < 0) return fd;
    const std::optional<std::pair<NodeId, std::string>> place = place_of(dir_fd, name);
    if (!place) return fd;
    const NodeId id = fd_id(fd);
    if (!existed) {
      Tracked& t = files_[id];
      t.mapped = mapped_ && mapped_(place->second);
      stash(fd, id);
      folders_[place->first].now[place->second] = id;
    } else if (!files_.contains(id)) {
      adopt_fd(fd, id, place->second);
    }
    return fd;
  }

  template <class F>
  int mkdir_like(FileOp op, int dir_fd, const char* name, F&& call) {
    std::unique_lock lock = admit(op, at_path(dir_fd, name));
    if (!lock) return refused<int>();
    const int rc = call();
    if (rc != 0) return rc;
    if (const auto place = place_of(dir_fd, name)) {
      struct stat st;
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const NodeId id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
        folders_[id];
        folders_[place->first].now[place->second] = id;
      }
    }
    return rc;
  }

  template <class F>
  int rename_like(FileOp op, int from_fd, const char* from, int to_fd, const char* to, unsigned flags, F&& call) {
    std::unique_lock lock = admit(op, at_path(from_fd, from));
    if (!lock) return refused<int>();
    const std::optional<NodeId> moved = id_at(from_fd, from);
    const std::optional<NodeId> replaced = id_at(to_fd, to);
    const int rc = call();
    if (rc != 0) return rc;
    const auto source = place_of(from_fd, from);
    const auto target = place_of(to_fd, to);
    if (flags & RENAME_EXCHANGE) {
      if (source && replaced) folders_[source->first].now[source->second] = *replaced;
      if (target && moved) folders_[target->first].now[target->second] = *moved;
      return rc;
    }
    if (source) folders_[source->first].now.erase(source->second);
    if (target && moved) {
      if (!files_.contains(*moved) && !folders_.contains(*moved)) adopt(at_path(to_fd, to));
      folders_[target->first].now[target->second] = *moved;
    }
    return rc;
  }

  template <class F>
  int unlink_like(FileOp op, int dir_fd, const char* name, F&& call) {
    std::unique_lock lock = admit(op, at_path(dir_fd, name));
    if (!lock) return refused<int>();
    const int rc = call();
    if (rc != 0) return rc;
    if (const auto place = place_of(dir_fd, name)) folders_[place->first].now.erase(place->second);
    return rc;
  }

  // `offset`: none for a write at the file position.
  template <class F>
  ssize_t write_like(FileOp op, int fd, size_t n, std::optional<uint64_t> offset, F&& call) {
    std::unique_lock lock = admit(op, fd);
    if (!lock) return refused<ssize_t>();
    if (Tracked* t = tracked_fd(fd); t && !t->mapped && n > 0) {
      const uint64_t len = size_of(fd);
      if (!offset) offset = (::fcntl(fd, F_GETFL) & O_APPEND) ? len : uint64_t(::lseek(fd, 0, SEEK_CUR));
      const uint64_t end = std::min(*offset + n, len);
      if (*offset < end) keep_pre_image(fd_id(fd), *t, *offset, end);
    }
    return call();
  }

  int sync_like(FileOp op, int fd) {
    std::unique_lock lock = admit(op, fd);
    if (!lock) return refused<int>();
    const NodeId id = fd_id(fd);
    if (auto folder = folders_.find(id); folder != folders_.end()) {
      folder->second.durable = folder->second.now;
    } else if (auto file = files_.find(id); file != files_.end()) {
      Tracked& t = file->second;
      t.durable_len = size_of(fd);
      t.undo.clear();
      if (t.mapped) t.synced = read_range(id, 0, t.durable_len);
    }
    return 0;
  }

  // ---- the model ----

  static constexpr size_t kNever = SIZE_MAX;

  void cut_locked() {
    if (cut_) return;
    cut_ = true;
    for (auto& [id, t] : files_) {
      if (t.mapped) t.at_cut = read_range(id, 0, size_of_path(stash_path(id)));
    }
  }

  // Keeps what [begin, end) holds below the durable length before a call overwrites it.
  void keep_pre_image(NodeId id, Tracked& t, uint64_t begin, uint64_t end) {
    end = std::min(end, t.durable_len);
    if (begin >= end) return;
    t.undo.push_back(read_range(id, begin, end));
  }

  // The data of [begin, end) of the file, read through its stash link (the caller's descriptor
  // may be write-only, and its position must not move).
  Range read_range(NodeId id, uint64_t begin, uint64_t end) const {
    Range r{begin, end, {}};
    const int fd = ::open(stash_path(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    for (off_t at = off_t(begin); uint64_t(at) < end;) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 || uint64_t(data) >= end) break;
      const off_t hole = ::lseek(fd, data, SEEK_HOLE);
      const uint64_t stop = std::min(uint64_t(hole), end);
      Extent e{uint64_t(data), std::string(size_t(stop - uint64_t(data)), '\0')};
      const ssize_t got = ::pread(fd, e.bytes.data(), e.bytes.size(), data);
      e.bytes.resize(size_t(std::max<ssize_t>(got, 0)));
      r.data.push_back(std::move(e));
      at = off_t(stop);
    }
    ::close(fd);
    return r;
  }

  // Models what stands at `path` (already there, so durable), with everything below a folder.
  std::optional<NodeId> adopt(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const NodeId id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (S_ISDIR(st.st_mode)) {
      Folder& folder = folders_[id];
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        const std::string name = entry.path().filename().string();
        if (const std::optional<NodeId> child = adopt(entry.path())) folder.now[name] = folder.durable[name] = *child;
      }
      return id;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (!files_.contains(id)) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      adopt_fd(fd, id, path.filename().string());
      ::close(fd);
    }
    return id;
  }
  void adopt_fd(int fd, NodeId id, const std::string& name) {
    Tracked& t = files_[id];
    t.mapped = mapped_ && mapped_(name);
    t.durable_len = size_of(fd);
    stash(fd, id);
    if (t.mapped) t.synced = read_range(id, 0, t.durable_len);
  }

  void stash(int fd, NodeId id) const {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    (void)::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, stash_path(id).c_str(), AT_SYMLINK_FOLLOW);
  }
  static std::string stash_name(NodeId id) { return std::to_string(id.dev) + "_" + std::to_string(id.ino); }
  std::filesystem::path stash_path(NodeId id) const { return stash_ / stash_name(id); }

  Tracked* tracked_fd(int fd) {
    auto it = files_.find(fd_id(fd));
    return it == files_.end() ? nullptr : &it->second;
  }

  // The modelled folder a name is made, renamed or removed in, and the name's last part; none
  // when that folder is not modelled.
  std::optional<std::pair<NodeId, std::string>> place_of(int dir_fd, const char* name) const {
    std::string s(name);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const size_t slash = s.rfind('/');
    const std::string leaf = slash == std::string::npos ? s : s.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    struct stat st;
    int rc;
    if (slash == std::string::npos) {
      rc = dir_fd == AT_FDCWD ? ::stat(".", &st) : ::fstat(dir_fd, &st);
    } else {
      const std::string folder = slash == 0 ? "/" : s.substr(0, slash);
      rc = ::fstatat(dir_fd, folder.c_str(), &st, 0);
    }
    if (rc != 0) return std::nullopt;
    const NodeId id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (!folders_.contains(id)) return std::nullopt;
    return std::pair{id, leaf};
  }
  static std::optional<NodeId> id_at(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return NodeId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  static NodeId fd_id(int fd) {
    struct stat st {};
    (void)::fstat(fd, &st);
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  static uint64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  static uint64_t size_of_path(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  static bool is_dir(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  static std::string path_of(int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  static std::string at_path(int dir_fd, const char* name) {
    if (dir_fd == AT_FDCWD || name[0] == '/') return name;
    return path_of(dir_fd) + "/" + name;
  }

  void describe_undone(NodeId id, const std::string& path, std::vector<std::string>& out) const {
    const auto folder = folders_.find(id);
    if (folder == folders_.end()) return;
    const auto& [now, durable] = folder->second;
    for (const auto& [name, child] : durable) {
      const auto at = now.find(name);
      if (at == now.end() || at->second != child) out.push_back("+" + path + name);
      if (folders_.contains(child)) describe_undone(child, path + name + "/", out);
    }
    for (const auto& [name, child] : now) {
      const auto at = durable.find(name);
      if (at == durable.end() || at->second != child) out.push_back("-" + path + name);
    }
  }

  // ---- the restore ----

  using PagePick = std::function<bool(const MappedPage&)>;

  void build_folder(NodeId id, const std::filesystem::path& path, const PagePick& as_at_cut) const {
    for (const auto& [name, child] : folders_.at(id).durable) {
      const std::filesystem::path target = path / name;
      if (folders_.contains(child)) {
        std::filesystem::create_directory(target);
        build_folder(child, target, as_at_cut);
      } else if (const auto file = files_.find(child); file != files_.end()) {
        build_file(child, file->second, target, as_at_cut);
      }
    }
  }

  // The pages below the durable length where the file's bytes at the cut and at its last sync
  // differ, ascending.
  static std::vector<uint64_t> differing_pages(const Tracked& t) {
    std::set<uint64_t> touched;
    for (const Range* r : {&*t.at_cut, &t.synced}) {
      for (const Extent& e : r->data) {
        const uint64_t end = std::min<uint64_t>(e.offset + e.bytes.size(), t.durable_len);
        for (uint64_t page = e.offset / kPageBytes; page * kPageBytes < end; ++page) touched.insert(page);
      }
    }
    std::vector<uint64_t> out;
    for (const uint64_t page : touched) {
      const uint64_t at = page * kPageBytes;
      const uint64_t n = std::min(kPageBytes, t.durable_len - at);
      if (region(*t.at_cut, at, n) != region(t.synced, at, n)) out.push_back(page);
    }
    return out;
  }

  void build_file(NodeId id, const Tracked& t, const std::filesystem::path& path, const PagePick& as_at_cut) const {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) std::abort();
    if (t.mapped) {
      put_range(out, t.synced, t.durable_len);
      if (t.at_cut) {
        for (const uint64_t page : differing_pages(t)) {
          if (!as_at_cut(MappedPage{stash_name(id), page})) continue;
          const uint64_t at = page * kPageBytes;
          const std::string bytes = region(*t.at_cut, at, std::min(kPageBytes, t.durable_len - at));
          if (::pwrite(out, bytes.data(), bytes.size(), off_t(at)) != ssize_t(bytes.size())) std::abort();
        }
      }
    } else {
      // The bytes now, then every pre-image put back, newest first.
      put_range(out, read_range(id, 0, t.durable_len), t.durable_len);
      for (auto it = t.undo.rbegin(); it != t.undo.rend(); ++it) {
        if (::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(it->begin),
                        off_t(it->end - it->begin)) != 0) {
          const std::string zeros(size_t(it->end - it->begin), '\0');
          if (::pwrite(out, zeros.data(), zeros.size(), off_t(it->begin)) != ssize_t(zeros.size())) std::abort();
        }
        put_range(out, *it, t.durable_len);
      }
    }
    if (::ftruncate(out, off_t(t.durable_len)) != 0) std::abort();
    ::close(out);
  }

  // Bytes [offset, offset + n) of what `r` holds, holes as zeros.
  static std::string region(const Range& r, uint64_t offset, uint64_t n) {
    std::string out(size_t(n), '\0');
    for (const Extent& e : r.data) {
      const uint64_t from = std::max(e.offset, offset);
      const uint64_t to = std::min(e.offset + e.bytes.size(), offset + n);
      if (from < to) out.replace(size_t(from - offset), size_t(to - from), e.bytes, size_t(from - e.offset), size_t(to - from));
    }
    return out;
  }
  // Whether `a` and `b` hold different bytes below `limit`.
  static bool differ(const Range& a, const Range& b, uint64_t limit) {
    for (const Range* r : {&a, &b}) {
      for (const Extent& e : r->data) {
        if (e.offset >= limit) continue;
        const uint64_t n = std::min<uint64_t>(e.bytes.size(), limit - e.offset);
        if (region(a, e.offset, n) != region(b, e.offset, n)) return true;
      }
    }
    return false;
  }

  // Writes the data of `r` below `limit` into `fd`.
  static void put_range(int fd, const Range& r, uint64_t limit) {
    for (const Extent& e : r.data) {
      if (e.offset >= limit) continue;
      const size_t n = size_t(std::min<uint64_t>(e.bytes.size(), limit - e.offset));
      if (::pwrite(fd, e.bytes.data(), n, off_t(e.offset)) != ssize_t(n)) std::abort();
    }
  }

  const std::filesystem::path top_;
  const std::filesystem::path stash_;
  const std::function<bool(std::string_view)> mapped_;

  mutable std::mutex mu_;
  NodeId top_id_;  // guarded by mu_, as is everything below
  std::map<NodeId, Folder> folders_;
  std::map<NodeId, Tracked> files_;
  size_t counted_ = 0;
  FileOpSet cut_ops_ = kEveryCallButTheLock;
  size_t cut_left_ = kNever;  // calls of cut_ops_ to let through before the cut
  bool cut_ = false;
  std::optional<Call> cut_call_;
  bool record_ = false;
  std::vector<Call> calls_;
  struct Before {
    FileOpSet ops{std::initializer_list<FileOp>{}};
    std::string suffix;
    std::function<void(const Call&)> hook;
  } before_;
};

}  // namespace quelm::testing
