/*
 * Picks level-0 tables to delete in two passes that fill one set of ids. The age pass splits the
 * run into expired tables and the rest; the size pass then looks only at the rest, against the
 * size left once the expired ones are taken off. Nothing is deleted here: the caller gets a Choice
 * and carries it out.
 */
#include "store/lsm/fifo_strategy.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "store/lsm/log_targets.h"

namespace quelm::store::fifo {

namespace {

constexpr u128 kNanosPerSecond = 1'000'000'000;

Bytes text(std::string_view s) {
  const ByteView b = as_bytes(s);
  return Bytes(b.begin(), b.end());
}

Bytes le64(uint64_t v) {
  Bytes out;
  put_fixed64(out, v);
  return out;
}

Choice outside_limits(std::string_view why) {
  log_warn(kFifoTarget, fmt::format("FIFO compaction skipped: {}", why));
  return choice::DoNothing{};
}

// The bytes a table frees when dropped: its file and the blob values it points to (none
// when they cannot be read).
uint64_t freed_by(const TableHandle& t) {
  const StoreResult<uint64_t> blob_bytes = t.referenced_blob_bytes();
  return t.file_size() + (blob_bytes ? *blob_bytes : 0);
}

// The subtrahend can be the larger one, as blob data is counted by whole files in the total but by
// referenced bytes in what is freed. A wrapped result would look like a huge tree and drop every
// remaining table.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

StrategyConfig Strategy::get_config() const {
  const bool has_ttl = ttl_seconds_.has_value();
  return {
      {text("fifo_limit"), le64(limit_)},
      {text("fifo_ttl"), Bytes{uint8_t(has_ttl ? 1 : 0)}},
      {text("fifo_ttl_seconds"), le64(ttl_seconds_.value_or(0))},
  };
}

Choice Strategy::choose(const Version& version, const lsm::Config&, const CompactionState& state) const {
  if (version.level_count() == 0) return outside_limits("the version has no level 0");
  const Level& l0 = version.level(0);
  if (l0.run_count() == 0) return choice::DoNothing{};
  if (l0.run_count() > 1) return outside_limits(fmt::format("level 0 holds {} runs, not one", l0.run_count()));
  const std::vector<TablePtr>& run = l0.runs().front()->tables();
  for (const TablePtr& t : run) {
    if (state.hidden_set.is_hidden(t->id())) {
      return outside_limits(fmt::format("level-0 table #{} is taken by a running compaction", t->id()));
    }
  }

  uint64_t total = 0;
  for (const TablePtr& t : run) total += t->file_size();
  for (const auto& [id, blob] : version.blob_files()->files()) total += blob->file_size();

  std::set<uint64_t> drop;
  uint64_t dropped = 0;
  std::vector<const TableHandle*> remaining;
  if (ttl_seconds_.value_or(0) != 0) {
    const auto since_epoch = clock_().time_since_epoch();
    if (since_epoch.count() < 0) return outside_limits("the clock is set before the Unix epoch");
    const u128 now = u128(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    // Worked in 128 bits because a time to live above about 18.4 billion seconds would overflow 64
    // bits of nanoseconds.
    const u128 ttl = u128(*ttl_seconds_) * kNanosPerSecond;
    // At 100 s with a time to live of 30 s the cutoff is 70 s, and a table created at exactly 70 s
    // expires. A time to live longer than the clock reading gives 0.
    const u128 cutoff = now > ttl ? now - ttl : 0;
    for (const TablePtr& t : run) {
      if (t->created_at() <= cutoff) {
        drop.insert(t->id());
        dropped += freed_by(*t);
      } else {
        remaining.push_back(t.get());
      }
    }
  } else {
    for (const TablePtr& t : run) remaining.push_back(t.get());
  }

  const uint64_t left = saturating_sub(total, dropped);
  if (left > limit_) {
    const uint64_t excess = left - limit_;
    // Tables of equal age keep their run order, so the choice is repeatable.
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](const TableHandle* a, const TableHandle* b) { return a->created_at() < b->created_at(); });
    uint64_t freed = 0;
    for (const TableHandle* t : remaining) {
      // Tested before each drop: with a limit of 100 and 130 left, the excess is 30, and tables
      // freeing 20 each lose two, not one.
      if (freed >= excess) break;
      drop.insert(t->id());
      freed += freed_by(*t);
    }
  }
  if (drop.empty()) return choice::DoNothing{};
  return choice::Drop{std::move(drop)};
}

}  // namespace quelm::store::fifo
