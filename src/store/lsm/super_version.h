// SuperVersion and SuperVersions: what a reader of a tree needs, and the short history of it.
//
// A super version pairs the tree's memtables (one active, the sealed ones waiting for their
// flush, oldest first) with the Version of its tables, stamped with the sequence number at
// which it was installed. A read at snapshot S uses the newest super version stamped below
// S and sees the entries below S; it copies that super version (three shared pointers) and
// reads memtables and tables without any lock.
//
// The history grows by one entry per install (a flush registration, a compaction, a bulk
// ingestion, a clear), is rewritten in place by memtable rotation, and shrinks from the front
// by the manifest GC, which never drops the newest entry nor the newest one below its
// watermark (so a snapshot at or above the watermark always finds its entry), and deletes the
// version files of the entries it drops. Where every snapshot's sequence number is known (the
// database's tracker), the GC by read points also drops the entries between held snapshots.
//
// Thread-safety: SuperVersion is an immutable value. SuperVersions is not synchronised: the
// tree keeps it behind its version-history reader-writer lock (tree.h), shared for lookups,
// exclusive for every change. get_internal_entry_from_version takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "store/common/error.h"
#include "store/common/internal_key.h"
#include "store/lsm/memtable.h"
#include "store/lsm/version.h"

namespace quelm::store {

using MemtablePtr = std::shared_ptr<Memtable>;
using SealedMemtables = std::vector<MemtablePtr>;

struct SuperVersion {
  MemtablePtr active_memtable;
  std::shared_ptr<const SealedMemtables> sealed_memtables;  // oldest first
  Version version;
  SeqNo seqno = 0;
};

class SuperVersions {
 public:
  // One entry: a new empty memtable with id 0, no sealed memtables, `version`, seqno 0.
  explicit SuperVersions(Version version);

  const SuperVersion& newest() const { return entries_.back(); }
  size_t size() const { return entries_.size(); }
  const std::deque<SuperVersion>& entries() const { return entries_; }

  // The memory of the memtables the history holds, each once: the newest entry's, and those
  // only older entries hold (flushed ones the GC has not dropped yet).
  struct MemtableMemory {
    uint64_t newest = 0;
    uint64_t superseded = 0;
  };
  MemtableMemory memtable_memory() const;

  // The newest entry stamped below `seqno`; the oldest entry for 0. None qualifying is a
  // broken invariant (the GC watermark passed a snapshot still in use): logged with the
  // whole history and reported as Unrecoverable.
  StoreResult<SuperVersion> get_version_for_snapshot(SeqNo seqno) const;

  // Appends an install. Callers persist its version first and stamp it with a sequence
  // number above every entry's.
  void append(SuperVersion sv) { entries_.push_back(std::move(sv)); }
  // Overwrites the newest entry (memtable rotation and clearing of the active memtable).
  void replace_newest(SuperVersion sv) { entries_.back() = std::move(sv); }

  // The manifest GC: drops the entries in front of the newest one stamped below
  // `gc_watermark`, oldest first, deleting each one's version file from `folder` (a file
  // already gone is skipped). Nothing happens for watermark 0 or a single entry. A failed
  // deletion stops the GC there with its error; that entry and those behind it stay.
  StoreStatus maintenance(const std::string& folder, SeqNo gc_watermark, FileOps& ops);
  // The GC by the snapshots themselves, where the caller knows every one: keeps the entry
  // each of `read_points` reads (its newest one stamped below it) and, for the last point
  // (the visible sequence number, at or above which later snapshots read), that entry and
  // every newer one; drops the rest, wherever they sit, deleting their version files as
  // maintenance does. Between two held snapshots the history would otherwise keep every
  // install, and with it every memtable flushed since the older one. A failed deletion stops
  // the GC there with its error; that entry and those behind it stay. Nothing happens for
  // no points.
  StoreStatus keep_for_read_points(const std::string& folder, const std::vector<SeqNo>& read_points, FileOps& ops);

 private:
  std::deque<SuperVersion> entries_;
};

// The point read through one super version: the newest entry of `key` below `seqno` from the
// active memtable, then the sealed memtables newest first, then level by level each run's one
// table whose range can hold the key. A tombstone or weak tombstone found first means no
// entry; a Value or Indirection comes back as it is. A table read error is returned at once.
StoreResult<std::optional<InternalValue>> get_internal_entry_from_version(const SuperVersion& super_version,
                                                                         ByteView key, SeqNo seqno);

// What a run of point reads through one super version at one snapshot keeps between them: per
// table, the data block its last read ended in (table::LastDataBlock). Keys read in ascending
// order are mostly read in a block already loaded; any order reads what single reads read.
// One run at a time: not for sharing between threads.
class SortedReads {
 public:
  SortedReads();
  ~SortedReads();
  SortedReads(const SortedReads&) = delete;
  SortedReads& operator=(const SortedReads&) = delete;

  table::LastDataBlock* of(const TableHandle* table);

 private:
  std::vector<std::pair<const TableHandle*, std::unique_ptr<table::LastDataBlock>>> tables_;
};

// get_internal_entry_from_version within a run of reads (SortedReads).
StoreResult<std::optional<InternalValue>> get_internal_entry_from_version(const SuperVersion& super_version,
                                                                         ByteView key, SeqNo seqno,
                                                                         SortedReads& reads);

}  // namespace quelm::store
