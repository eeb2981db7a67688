// Readers of one run (a list of disjoint tables in key order).
//
// RunReader serves range reads: it reads the tables lo to hi (both included) of a run that
// overlap the read's bounds, from either end. Only tables lo and hi are read with the bounds,
// through readers made up front; the tables between lie wholly inside the bounds and are
// opened one at a time, unbounded, when a direction reaches them. So a reader holds at most
// two table iterators, and the two ends meet on one of them without overlap.
//
// RunScanner serves compactions: it reads tables first to last of a run front to back with
// one sequential table scanner at a time (no block cache); a table that cannot be opened is
// an error item.
//
// Not thread-safe: one thread at a time. Both hold the run, which holds its tables.
#pragma once

#include <cstddef>
#include <optional>

#include "store/lsm/merger.h"
#include "store/lsm/run.h"
#include "store/lsm/sources.h"

namespace quelm::store {

class RunReader {
 public:
  // lo <= hi < run size; the bounds apply to tables lo and hi.
  RunReader(RunPtr run, size_t lo, size_t hi, const Bound& start, const Bound& end);

  IterItem next();
  IterItem next_back();

 private:
  TableIter whole_table(size_t i) const;

  RunPtr run_;
  size_t lo_;
  size_t hi_;
  std::optional<TableIter> lo_reader_;
  std::optional<TableIter> hi_reader_;
};

class RunScanner final : public ForwardSource {
 public:
  // Opens the scanner of table `first` (first <= last < run size); its failure is returned.
  static StoreResult<RunScanner> create(RunPtr run, size_t first, size_t last);

  IterItem next() override;

 private:
  RunScanner(RunPtr run, size_t index, size_t last, table::Scanner scanner)
      : run_(std::move(run)), index_(index), last_(last), current_(std::move(scanner)) {}
  static StoreResult<table::Scanner> open(const TableHandle& table);

  RunPtr run_;
  size_t index_;
  size_t last_;
  std::optional<table::Scanner> current_;
};

}  // namespace quelm::store
