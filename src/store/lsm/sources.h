// The sources a Merger reads: one memtable between internal-key bounds, one table between
// user-key bounds, one run (run_reader.h), each either as it is (a flush merges whole sealed
// memtables) or behind the visibility filter of a read sequence number (a range read), which
// drops entries at or above it and passes everything below it and every error, in both
// directions.
//
// A source holds what it reads from (the memtable, the table, the run) by shared pointer.
// Not thread-safe: one thread at a time, like the Merger that owns it.
#pragma once

#include <memory>
#include <utility>

#include "store/lsm/memtable.h"
#include "store/lsm/merger.h"
#include "store/lsm/table_handle.h"
#include "store/table/table_iter.h"

namespace quelm::store {

using MemtablePtr = std::shared_ptr<Memtable>;

// Memtable::Range as an iterator of IterItems, keeping its memtable alive.
class MemtableIter {
 public:
  MemtableIter(MemtablePtr memtable, InternalBound lo, InternalBound hi)
      : memtable_(std::move(memtable)), range_(memtable_->range(std::move(lo), std::move(hi))) {}
  explicit MemtableIter(MemtablePtr memtable)
      : MemtableIter(std::move(memtable), InternalBound::unbounded(), InternalBound::unbounded()) {}

  IterItem next() { return range_.next(); }
  IterItem next_back() { return range_.next_back(); }

 private:
  MemtablePtr memtable_;
  Memtable::Range range_;
};

// A table's iterator between two user-key bounds, keeping the table alive. A handle that is
// not an open table file yields one Unrecoverable error.
class TableIter {
 public:
  TableIter(TablePtr table, const Bound& lo, const Bound& hi);

  IterItem next() { return iter_ ? iter_->next() : failed(); }
  IterItem next_back() { return iter_ ? iter_->next_back() : failed(); }

 private:
  IterItem failed();

  TablePtr table_;
  std::optional<table::Iter> iter_;
};

// Any of the iterators above (or a RunReader) as a Merger source, unfiltered.
template <class Iter>
class PlainSource final : public DoubleEndedSource {
 public:
  explicit PlainSource(Iter iter) : iter_(std::move(iter)) {}
  IterItem next() override { return iter_.next(); }
  IterItem next_back() override { return iter_.next_back(); }

 private:
  Iter iter_;
};

// The same behind the visibility filter of read sequence number `seqno`.
template <class Iter>
class VisibleSource final : public DoubleEndedSource {
 public:
  VisibleSource(Iter iter, SeqNo seqno) : iter_(std::move(iter)), seqno_(seqno) {}

  IterItem next() override {
    while (true) {
      IterItem item = iter_.next();
      if (!item || !*item || (*item)->key.seqno < seqno_) return item;
    }
  }
  IterItem next_back() override {
    while (true) {
      IterItem item = iter_.next_back();
      if (!item || !*item || (*item)->key.seqno < seqno_) return item;
    }
  }

 private:
  Iter iter_;
  SeqNo seqno_;
};

}  // namespace quelm::store
