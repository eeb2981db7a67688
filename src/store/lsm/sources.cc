/*
 * Builds the iterator behind a table source; when the handle is not an open table file it stays
 * empty, and each read then logs and returns an unrecoverable error.
 */
#include "store/lsm/sources.h"

#include <fmt/format.h>

#include "base/log.h"
#include "store/lsm/open_files.h"

namespace quelm::store {

TableIter::TableIter(TablePtr table, const Bound& lo, const Bound& hi) : table_(std::move(table)) {
  if (const table::Table* t = open_table_of(*table_)) iter_.emplace(t->range(lo, hi));
}

IterItem TableIter::failed() {
  log_error("runtree::range", fmt::format("table #{} is not an open table file; it cannot be read", table_->id()));
  return store::fail(Error::unrecoverable());
}

}  // namespace quelm::store
