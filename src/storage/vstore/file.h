// File: one vector-store segment, an append-only arena of node records behind a 64-byte file
// header, read and written in place through a shared mapping of the whole file (or a heap
// buffer when the database lives in memory).
//
// File header (little-endian; the first 16 bytes are the binary Header of model/schema_file.h):
//    0 4 magic "QFLE"   4 2 version (2)   6 2 flags (0)   8 8 created_ms
//   16 8 cursor: where the next record goes, a multiple of 64, 64 when empty
//   24 8 synced cursor: the cursor of the last completed sync, every record below it durable
//        (64 in a new segment; 0 in files of versions that did not store it)
//   32 8 stamp (set_stamp; 0 in a new segment)   40 20 zero
//   60 4 header checksum over every byte but the cursor (model/vector_store_format.h; 0 in
//        files of versions that did not store it)
// Records start at 64 on 64-byte boundaries (node_record.h); past the cursor the file is zero.
//
// Growth and readers. Searches read records through VectorStoreRef without any lock while a
// writer appends and grows the file. A mapped File therefore never moves or unmaps memory a
// reader may hold: its mapping (a growable MappedFile, base/mapped_file.h) reserves a large
// address range once and maps new file length in place, so the base stays put. When a file
// outgrows its reservation, or its backing file is replaced, the new mapping lives in a new
// region and the old one stays mapped, unchanged, until the File is dropped; the same holds
// for the old buffers of a heap File. Readers take the current (base, capacity) pair from one
// atomic pointer to an immutable View, so they never pair a new capacity with an old base. The
// cost is address space (and, after a replace, the old file's pages) until the File goes.
//
// Disk blocks. A segment file is sparse, and a write through the mapping into a part without
// a block asks the file system for one in the page fault, where a full disk can only answer
// with a bus error. So nothing is written through the mapping where no block is held: appends
// first have reserve_blocks allocate theirs through the file layer (a full disk is then an
// ENOSPC error), and the open's own writes go through write calls. A length change is synced
// before anything past the old length is written, so that no cursor past the end of the file
// reaches the disk on its own.
//
// Power cuts. The system writes dirty mapped pages back when it likes and in any order, so a
// power cut leaves any mix of the pages written since the last sync, the header's (with its
// cursor) among them. What was synced is known: flush() stores the synced cursor only once
// the records below it are on the disk, and syncs it before it returns. An engine's open
// (CutTail::Defer) therefore requires only the records below the synced cursor: they must
// reach it, else the segment is damaged. Past it lies a crash tail: the records that follow
// whole (framing, checksum matching) are kept, and whatever comes after them, stored cursor
// or not, is set aside to "<segment>.corrupt" and zeroed by the writable open; the log's
// replay writes again what they held (those writes came after the last checkpoint, which a
// flush stores only after syncing the segments). A file without a synced cursor (an older
// version's) is judged by the stricter rules below.
//
// Header damage. Every header byte but the cursor is written by one write call (the creation,
// or the flush's store of the synced cursor) with a checksum over them, so a power cut leaves
// them whole: a header that fails its checksum is damaged, and so is a synced or stored cursor
// inside a whole record (every cursor a writer stores is a record end). Both are refused
// before the open's first write, nothing set aside; a file without the checksum (a version
// without it) gets one at its next flush.
//
// Opening never loses records: a writable open initialises only a file that holds no record
// (shorter than the header, or zeros after a header that is all zero or a torn fresh one); any
// other file without the magic is refused. The fresh header is synced before any record can
// follow it, so only a crash during a creation leaves one of the states above. A
// stored cursor with records after it (a crash before the cursor was stored) is recovered by
// walking the records. Bytes other than zeros after a stored cursor at which no record starts,
// with no record after them, are what an append cut short by a crash leaves (its vector,
// written before its header): a writable open copies them to "<segment>.corrupt" and clears
// them. A stored cursor past the end of the file, records that stop short of it, and any other
// bytes that are neither records nor zeros where the next append would go are damage: a
// writable open refuses the segment with an error naming it, the cursor and the file's length;
// a read-only open warns and reads the records that walk.
//
// Thread-safety: the engine guards each File with a reader-writer lock: changes (appends,
// header writes, growth, remapping, cursor saves, replacement) need the exclusive side.
// read_header, mmap_bytes, capacity and cursor may additionally be called without any lock,
// from any thread, at any time; read_header then returns one header as a single write_header
// left it, never a mix of two (a sequence count around each rewrite, atomic word accesses).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/mapped_file.h"
#include "base/result.h"
#include "model/vector.h"
#include "model/vector_store_format.h"
#include "model/vector_store_ref.h"

namespace quelm {

inline constexpr uint64_t kVstoreRecordAlign = 64;
inline constexpr uint64_t kSegmentInitialLen = uint64_t{64} << 20;  // 64 MiB

// A zero-filled heap buffer of an exact length whose start is aligned for 32-bit floats.
class AlignedBytes {
 public:
  // Fails with Validation "alloc" when the size cannot be described with 4-byte alignment,
  // and with ResourceLimit when the allocation is refused.
  static Result<AlignedBytes> zeroed(uint64_t size);

  uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  uint64_t size_ = 0;
};

enum class FileMode : uint8_t { ReadOnlyMap, WritableMap, Heap };

// The refusal of damage found in a segment file (a Wal error naming the file and what is
// wrong). Every refusal it makes comes before the first write of the open that found the
// damage, so the folder is as the open found it, and the file put back as it was opens it.
Error segment_damaged(const std::filesystem::path& segment, std::string_view what);

// Whether the caller replays a log after the open (Defer) or not (Refuse). With Defer, a file
// with a synced cursor has its crash tail after it settled by the open (the header comment),
// and in a file without one (an older version's) a stored cursor past the end of the file is
// opened at the end of the records that remain, the verdict left to the caller, which can tell
// a crash tail from damage (File::cut_tail). With Refuse, the stricter rules refuse both.
enum class CutTail : uint8_t { Refuse, Defer };

// A stored cursor past the end of the file, found by an open with CutTail::Defer.
struct CutTailFinding {
  uint64_t stored_cursor = 0;
  uint64_t file_len = 0;
  uint64_t records_end = 0;  // where the records inside the file end: the cursor meanwhile
  // What is wrong, as a refusal names it after the segment, should the caller find the tail to
  // be damage ("the stored cursor ... lies past the end of the file ...").
  std::string what;

  bool operator==(const CutTailFinding&) const = default;
};

class File final : public VectorStoreRef {
 public:
  // Address space reserved per mapping unless the file needs more (2x its length then).
  static constexpr uint64_t kDefaultReserve = uint64_t{256} << 30;  // 256 GiB
  // Tests shrink the reservation to make files outgrow it; 0 restores kDefaultReserve.
  static void set_reserve_for_testing(uint64_t bytes);

  // Opens or creates (writable) a segment file and maps it; see the header comment. The
  // length of a created file is durable before the open returns.
  static Result<std::unique_ptr<File>> open_with_mode(const std::filesystem::path& path, uint64_t initial_len,
                                                      bool read_only, FileOps& ops,
                                                      CutTail cut_tail = CutTail::Refuse);
  // A heap File of max(size, 64) bytes holding only a fresh header. Aborts the process with
  // "in-memory vstore allocation failed at construction (OOM)" when the buffer is refused.
  static std::unique_ptr<File> create_in_memory(uint64_t size);
  // The segment a writable open of `path` would find, read without writing anything: the same
  // refusals (a cut segment, a damaged header, a cursor its records contradict), mapped
  // read-only, with the cursor a writable open would settle on. A file that open would create
  // or initialise (missing, shorter than its header, a creation's torn header) comes back as an
  // empty heap File under `path`. So an open can check every file before its first write. With
  // CutTail::Defer a stored cursor past the end of the file is reported (cut_tail) as the
  // writable open with Defer reports it, for the caller's verdict; nothing is settled here.
  static Result<std::unique_ptr<File>> open_to_check(const std::filesystem::path& path, FileOps& ops,
                                                     CutTail cut_tail = CutTail::Refuse);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Grows the usable length to `new_len` (a smaller length is refused with Validation
  // "new_size"; the same length changes nothing). A mapped file is synced first, then
  // lengthened and synced again (the new length durable before any cursor past the old one
  // can reach the disk through the mapping), then mapped further; capacity is raised only
  // once the mapping covers it, so a failure leaves the File usable at its old length. It
  // stores no synced cursor: that is the caller's flush, once the writes of the records below
  // it are durable where the caller logs them.
  Status grow_to(uint64_t new_len);
  // Makes sure the file system holds blocks for [cursor, end) of a writable mapped segment
  // (`end` within the capacity), so that the writes of an append through the mapping never
  // need space the disk may no longer have: such a write into a hole of a full disk is a bus
  // error, which ends the process. Blocks are allocated ahead (an eighth of the cursor,
  // between 64 KiB and 4 MiB, when the disk has that much), so that appends seldom make the
  // call. A file system that cannot allocate ahead gets zeros written over the range (the
  // bytes past the cursor are zero). A full disk fails with the Io error ENOSPC, "No space
  // left on device"; the cursor and the records are unchanged. Nothing to do for a heap File.
  Status reserve_blocks(uint64_t end);
  // Maps the file's current length (the mapping only ever grows; see the header comment).
  Status remap_mut();
  // Reopens the file now at path() (after a rewritten file was renamed over it) and maps it
  // in a new region with capacity `new_len`, which must not exceed the new file's length.
  Status replace_backing_file(uint64_t new_len);
  // Stores the cursor at header bytes 16..23 (no flush).
  Status save_cursor();
  // Writes the mapped bytes back to the file and waits (every region), then syncs the file's
  // data through the file layer, the point a caller's later publication relies on (and where
  // a test sees and fails it); then, when the cursor moved since, stores it as the synced
  // cursor (a write call) and syncs the file again, so that a later power cut finds it (and
  // never one ahead of records on the disk); nothing to do for a heap File. Nothing to do either when no
  // change was made since the last successful flush and the bytes found at the open are known
  // to be on disk (assume_synced_at_open): every change goes through this class's writing
  // calls (as_mut_slice counts as one), which mark the File. The synced cursor vouches that
  // every write below it is durable, so a caller that logs its writes makes the log durable
  // through every record below the cursor first (the engine: StorageEngine::sync_segment).
  Status flush();
  // The stamp the next store of the synced cursor writes at header bytes 32..39, with the
  // synced cursor and the header checksum, in the same write call. A value other than the
  // stored one counts as a change: the next flush syncs the segment and stores it, even when
  // the cursor did not move. Nothing is stored for a heap File.
  void set_stamp(uint64_t stamp);
  // The stamp stored at header bytes 32..39 (as the open found it, or as the last flush
  // stored it). Needs the lock (shared suffices).
  uint64_t stored_stamp() const;
  // The synced cursor stored at header bytes 24..31 (0 in a file of a version without it).
  // Needs the lock (shared suffices).
  uint64_t stored_synced_cursor() const;
  // The format version in the header (as the open found it, or as the last flush stored it).
  uint16_t stored_version() const;
  // True when a read-only open found the header damaged (its checksum, or a cursor no writer
  // stores) and read the records past it: the stored stamp and synced cursor vouch for nothing.
  bool header_doubted() const { return header_doubted_; }
  // True when the open found a version-2 header whose synced cursor an older release stored
  // without the checksum (check_header_checksum): the stored stamp is not the folder's.
  bool written_by_older_release() const { return older_release_; }
  // Whether the open checked the synced cursor against the records: a writable open and a
  // check for one do; a read-only open takes only the stored cursor.
  bool synced_cursor_checked() const { return mode_ == FileMode::WritableMap || check_only_; }

  // Declares that the bytes the open found were already on disk (the last process's clean
  // close synced them and nothing wrote after), so that a flush with no change since has
  // nothing to sync. Changes this File made itself, its open's included, stay to be synced.
  void assume_synced_at_open() { found_unsynced_.store(false, std::memory_order_release); }

  // A view of [offset, offset + length) of the current mapping that keeps that mapping alive
  // for as long as a copy of it lives (after the File is dropped too); nothing for a heap File
  // or a range past the capacity. Needs the lock (shared suffices).
  std::optional<MappedRange> mapped_range(uint64_t offset, uint64_t length) const;
  // Advises the kernel that the pages of [offset, offset + length) of the current mapping are
  // not needed (MappedFile::release_pages: they are read back from the file on the next
  // access). Nothing for a heap File, whose bytes exist nowhere else. Needs the lock (shared
  // suffices).
  Status release_pages(uint64_t offset, uint64_t length) const;

  // The header at a record offset when offset % 64 == 0, offset + 64 <= capacity and its
  // vector offset is a multiple of 4; else nothing.
  std::optional<DiskNodeHeader> read_header(uint64_t offset) const override;
  // Checks, in this order: misaligned offset (Io "misaligned"), past capacity (Io "out of
  // bounds"), read-only (Validation "read_only"). Moves no cursor, flushes nothing. The header's
  // checksum is ignored and computed anew over the header and the vector bytes in place (so
  // those must be written first); but a rewrite of the same node's record whose stored
  // checksum does not match keeps it, so that damage stays visible. A header that does not
  // name a vector right after it, inside the file, gets no checksum (0).
  Status write_header(uint64_t offset, const DiskNodeHeader& header);
  // The bytes [0, capacity) of the current storage.
  std::span<const uint8_t> mmap_bytes() const override;
  // The same, writable; Validation "read_only" for a read-only mapping.
  Result<std::span<uint8_t>> as_mut_slice();

  uint64_t capacity() const { return view_.load(std::memory_order_acquire)->size; }
  uint64_t cursor() const { return cursor_.load(std::memory_order_acquire); }
  // Moves the cursor (in memory only; save_cursor stores it). Appends use this; it needs the
  // exclusive lock like every change.
  void set_cursor(uint64_t cursor) { cursor_.store(cursor, std::memory_order_release); }

  // Whether this open created the file or initialised one that held no record: the caller
  // makes the file's name durable.
  bool initialised() const { return initialised_; }

  // The stored cursor past the end of the file that a CutTail::Defer open found, until the
  // caller settles it. Meanwhile the cursor is where the records inside the file end, nothing
  // is written (grow_to and reserve_blocks refuse), and the caller either drops the File,
  // refusing the segment for the finding's `what`, or calls accept_cut_tail.
  const std::optional<CutTailFinding>& cut_tail() const { return cut_tail_; }
  // Takes the tail as one a crash left and the log repairs: what lies between the end of the
  // records and the end of the file is set aside and zeroed (as the bytes of an append cut
  // short), the cursor is stored there, and the segment synced. A writable open's File only
  // (Validation "read_only" for the check's, which writes nothing).
  Status accept_cut_tail();

  FileMode mode() const { return mode_; }
  bool read_only() const { return mode_ == FileMode::ReadOnlyMap; }
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  // The current storage as readers see it: immutable once published, kept until the File goes.
  struct View {
    uint8_t* base;
    uint64_t size;
  };

  File(FileMode mode, std::filesystem::path path, ScopedFd fd, FileOps* ops);
  static std::unique_ptr<File> heap_with_fresh_header(uint64_t size, std::filesystem::path path);
  // Whether damage the open finds is refused (a writer, or a check for one) or only warned of.
  bool refuses_damage() const { return mode_ == FileMode::WritableMap || check_only_; }
  void publish(uint8_t* base, uint64_t size);
  uint8_t* base() const { return view_.load(std::memory_order_acquire)->base; }

  Status map_whole_file(uint64_t len);
  // Maps the first `len` bytes of `fd` in a new region, made current.
  Status map_region(int fd, uint64_t len, bool writable);
  Status check_or_init_header(uint64_t len);
  // A header with a checksum that it fails: refused (a writer, or a check for one), else warned of.
  Status check_header_checksum(uint64_t len);
  Status recover_cursor(uint64_t len, CutTail cut_tail);
  // recover_cursor for a file with a synced cursor, opened by a caller that replays its log:
  // the records below `synced` must reach it, and the crash tail after them is settled.
  Status recover_after_sync(uint64_t len, uint64_t stored, uint64_t synced);
  // Stores the cursor as the synced cursor, with the stamp and the header checksum (one write
  // call over bytes 24..63, then a sync) once [64, cursor) is on the disk; nothing when all
  // three are stored already.
  Status store_synced_cursor();
  // A stored cursor that the records contradict: refused by a writable open (segment_damaged);
  // warned about by a read-only one, which reads up to `usable_end`.
  Status cursor_damage(const std::string& what, uint64_t stored, uint64_t usable_end);
  // Copies [end, last) aside and zeroes it: the vector of an append cut before its header.
  Status clear_unfinished_append(uint64_t end, uint64_t last);
  // Syncs the mapped bytes and the file, and stores no synced cursor.
  Status sync_bytes();
  // Copies [end, last) aside (when last > end), zeroes it, stores the cursor at `end` and syncs
  // all but the synced cursor: the crash tail after the whole records past the synced cursor.
  Status set_aside_crash_tail(uint64_t end, uint64_t last);
  // Writes zeros over [begin, end) through the file layer, which allocates their blocks (or
  // fails, on a full disk) where a write through the mapping could only end in a bus error.
  Status write_zeros(uint64_t begin, uint64_t end);
  // Gives [begin, end), past the cursor, its blocks: fallocate, else zeros written.
  Status hold_blocks(uint64_t begin, uint64_t end);
  Status cover(uint64_t len);  // maps at least [0, len) of the file
  Status grow_heap(uint64_t new_len);

  // Marks a change not yet synced; every writing call makes it before it returns.
  void touch() { changed_.store(true, std::memory_order_release); }

  const FileMode mode_;
  const std::filesystem::path path_;
  // Changes since the last successful flush, and whether the bytes found at the open may
  // still be only in the page cache (a process killed before it synced them).
  std::atomic<bool> changed_{false};
  std::atomic<bool> found_unsynced_{true};
  bool initialised_ = false;
  // open_to_check: refuses what a writable open refuses, repairs nothing.
  bool check_only_ = false;
  bool header_doubted_ = false;  // set by the open only
  bool older_release_ = false;   // set by the open only
  std::optional<CutTailFinding> cut_tail_;  // changed only under the exclusive lock
  // [0, blocks_to_) past the cursor holds blocks on the disk (reserve_blocks); 0 until the
  // first reservation of this mapping. Exclusive lock.
  uint64_t blocks_to_ = 0;
  bool allocates_ahead_ = true;  // false once the file system refused fallocate; exclusive lock
  ScopedFd fd_;
  FileOps* ops_;  // null for a Heap store, which makes no file call
  std::atomic<uint64_t> cursor_{kVstoreHeaderSize};
  // What the next store of the synced cursor writes as the stamp: the stored one until set_stamp.
  std::atomic<uint64_t> stamp_{0};
  std::atomic<const View*> view_{nullptr};
  // Header rewrites (write_header, under the exclusive lock) against the lock-free reads of
  // read_header: odd while a rewrite is under way. Readers copy the header word by word with
  // atomic loads and retry when the count moved, so that each read is one header whole.
  mutable std::atomic<uint64_t> header_writes_{0};
  // All below: changed only under the exclusive lock; old entries stay alive for readers.
  std::vector<std::unique_ptr<View>> views_;
  // Mapped modes; the last is current. Shared with the views of mapped_range, which keep a
  // region mapped past the File.
  std::vector<std::shared_ptr<MappedFile>> regions_;
  std::vector<AlignedBytes> buffers_;   // heap mode; the last is current
};

}  // namespace quelm
