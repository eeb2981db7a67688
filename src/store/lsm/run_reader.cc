/*
 * Walks a slice of a run table by table. RunReader keeps a reader at each end, moves lo_ and hi_
 * toward each other as tables run out, and lets either direction finish on the other's reader.
 * RunScanner goes forward only and opens the next table once the current one ends.
 */
#include "store/lsm/run_reader.h"

#include <cassert>

#include <fmt/format.h>

#include "base/log.h"
#include "store/lsm/open_files.h"

namespace quelm::store {

RunReader::RunReader(RunPtr run, size_t lo, size_t hi, const Bound& start, const Bound& end)
    : run_(std::move(run)), lo_(lo), hi_(hi) {
  assert(lo <= hi && hi < run_->size());
  lo_reader_.emplace(run_->tables()[lo], start, end);
  // With a single table both directions share lo_reader_; a second reader would hand out its
  // entries twice.
  if (hi > lo) hi_reader_.emplace(run_->tables()[hi], start, end);
}

TableIter RunReader::whole_table(size_t i) const {
  return TableIter(run_->tables()[i], Bound::unbounded(), Bound::unbounded());
}

IterItem RunReader::next() {
  while (lo_reader_) {
    IterItem item = lo_reader_->next();
    if (!item || *item) return item;
    lo_reader_.reset();
    ++lo_;
    // When lo_ reaches hi_, that table is already open in hi_reader_, perhaps partly read from the
    // back, so the front continues there. With lo 2 and hi 4, the front opens table 3 and leaves 4
    // to hi_reader_.
    if (lo_ < hi_) lo_reader_.emplace(whole_table(lo_));
  }
  if (hi_reader_) return hi_reader_->next();
  return std::nullopt;
}

IterItem RunReader::next_back() {
  while (hi_reader_) {
    IterItem item = hi_reader_->next_back();
    if (!item || *item) return item;
    hi_reader_.reset();
    --hi_;
    if (hi_ > lo_) hi_reader_.emplace(whole_table(hi_));
  }
  if (lo_reader_) return lo_reader_->next_back();
  return std::nullopt;
}

StoreResult<table::Scanner> RunScanner::open(const TableHandle& handle) {
  const table::Table* t = open_table_of(handle);
  if (t == nullptr) {
    log_error("runtree::run_scanner", fmt::format("table #{} is not an open table file", handle.id()));
    return store::fail(Error::unrecoverable());
  }
  const table::ParsedMeta& meta = t->metadata();
  return table::Scanner::create(t->path(), meta.data_block_count, meta.data_compression, t->global_seqno(),
                                t->file_ops());
}

StoreResult<RunScanner> RunScanner::create(RunPtr run, size_t first, size_t last) {
  assert(first <= last && last < run->size());
  table::Scanner scanner = QUELM_TRY(open(*run->tables()[first]));
  return RunScanner(std::move(run), first, last, std::move(scanner));
}

IterItem RunScanner::next() {
  while (current_) {
    IterItem item = current_->next();
    if (!item || *item) return item;
    current_.reset();
    // last_ is included, so the test comes before the increment.
    if (index_ == last_) break;
    ++index_;
    StoreResult<table::Scanner> opened = open(*run_->tables()[index_]);
    // current_ is already empty here, so calls after this error report the end.
    if (!opened) return store::fail(std::move(opened.error()));
    current_.emplace(std::move(*opened));
  }
  return std::nullopt;
}

}  // namespace quelm::store
