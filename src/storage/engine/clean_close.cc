/*
 * Encodes and checks the mark a clean close leaves, and tracks the debts that decide whether it
 * may be left. An operation's debt raises the ledger's shared count and, on its thread, a depth in
 * thread-local state that also gathers what the operation logged. Releasing the outermost debt
 * clears that state and then runs a flush put off meanwhile. Two mutexes guard the rest: where
 * both are held, reach_mu_ is taken before mu_, and new code must keep that order.
 */
#include "storage/engine/clean_close.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "base/crc32c.h"

namespace quelm {
namespace {

uint32_t mark_checksum(const uint8_t* body, size_t n) { return crc32c::value(body, n); }

// The ledger the calling thread owes, and how many debts deep. A thread owes one ledger at a
// time; a debt of another ledger taken meanwhile counts there but not on the thread.
struct ThreadDebts {
  // Null while the thread owes nothing. The struct needs no lock, as only its own thread touches
  // it.
  DerivedIndexLedger* ledger = nullptr;
  uint64_t depth = 0;
  // What the outermost operation did, for the reach (note_logged, note_unlogged_write).
  std::optional<uint64_t> first_logged;
  std::optional<uint64_t> logged_end;
  bool unlogged = false;
  bool flush_deferred = false;
};
thread_local ThreadDebts t_debts;

}  // namespace

std::string encode_clean_close_mark(uint64_t sequence, const std::optional<KeptJournal>& journal,
                                    const std::optional<ClosedParts>& parts) {
  Bytes out;
  out.push_back(parts     ? kCleanCloseMarkWithPartsFormat
                : journal ? kCleanCloseMarkWithJournalFormat
                          : kCleanCloseMarkFormat);
  put_fixed64(out, sequence);
  // Only format 3 carries this flag; in formats 1 and 2 the format byte already says whether a
  // journal follows.
  if (parts) out.push_back(journal ? 1 : 0);
  if (journal) {
    put_fixed64(out, journal->id);
    put_fixed64(out, journal->length);
    put_fixed64(out, journal->checksum);
  }
  if (parts) {
    put_fixed64(out, parts->stamp);
    // The count is a single byte, so at most 255 cursors can be represented.
    out.push_back(uint8_t(parts->cursors.size()));
    for (const uint64_t cursor : parts->cursors) put_fixed64(out, cursor);
  }
  put_fixed32(out, mark_checksum(out.data(), out.size()));
  return std::string(as_chars(out));
}

bool clean_close_mark_may_name_journal(std::string_view value) {
  return !value.empty() &&
         (uint8_t(value[0]) == kCleanCloseMarkWithJournalFormat || uint8_t(value[0]) == kCleanCloseMarkWithPartsFormat);
}

namespace {

// The size a value of `bytes` says it has (format 3 reads its flag and count for it), or none.
std::optional<size_t> mark_size(const uint8_t* bytes, size_t n) {
  switch (bytes[0]) {
    case kCleanCloseMarkFormat: return kCleanCloseMarkSize;
    case kCleanCloseMarkWithJournalFormat: return kCleanCloseMarkWithJournalSize;
    case kCleanCloseMarkWithPartsFormat: {
      // Byte 9 is the journal flag, readable only from 10 bytes on; a value other than 0 or 1 is
      // rejected.
      if (n < 10 || bytes[9] > 1) return std::nullopt;
      // The count sits after the flag, an optional 24-byte journal and the 8-byte stamp. Without a
      // journal that is offset 18, so two segments give 18 + 1 + 16 + 4 = 39 bytes.
      const size_t count_at = 10 + (bytes[9] == 1 ? 24 : 0) + 8;
      if (n <= count_at) return std::nullopt;
      return count_at + 1 + 8 * size_t(bytes[count_at]) + 4;
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<CleanCloseMark> decode_clean_close_mark(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const std::optional<size_t> size = mark_size(bytes, value.size());
  // The exact size match keeps every fixed offset read below inside the value.
  if (!size || value.size() != *size) return std::nullopt;
  const size_t body = value.size() - 4;
  if (decode_fixed32(bytes + body) != mark_checksum(bytes, body)) return std::nullopt;
  CleanCloseMark mark;
  mark.sequence = decode_fixed64(bytes + 1);
  size_t at = 9;
  bool with_journal = bytes[0] == kCleanCloseMarkWithJournalFormat;
  // The flag byte is consumed here, so the next field starts at 10 in format 3 and at 9 in format
  // 2.
  if (bytes[0] == kCleanCloseMarkWithPartsFormat) with_journal = bytes[at++] == 1;
  if (with_journal) {
    mark.journal = KeptJournal{decode_fixed64(bytes + at), decode_fixed64(bytes + at + 8), decode_fixed64(bytes + at + 16)};
    at += 24;
  }
  if (bytes[0] == kCleanCloseMarkWithPartsFormat) {
    ClosedParts parts;
    parts.stamp = decode_fixed64(bytes + at);
    const size_t count = bytes[at + 8];
    at += 9;
    for (size_t i = 0; i < count; ++i, at += 8) parts.cursors.push_back(decode_fixed64(bytes + at));
    mark.parts = std::move(parts);
  }
  return mark;
}

std::string encode_derived_reach(uint64_t position) {
  Encoder enc;
  enc.varint(position);
  return std::string(as_chars(enc.buf()));
}

std::optional<uint64_t> decode_derived_reach(std::string_view value) {
  Decoder dec(as_bytes(value));
  Result<uint64_t> position = dec.varint64();
  if (!position) return std::nullopt;
  return *position;
}

bool clean_close_mark_matches(std::string_view value, uint64_t next_sequence) {
  const std::optional<CleanCloseMark> mark = decode_clean_close_mark(value);
  // A mark numbered 41 matches a next sequence of 42. UINT64_MAX is excluded because adding one
  // would wrap to 0.
  return mark && mark->sequence != UINT64_MAX && mark->sequence + 1 == next_sequence;
}

DerivedIndexLedger::Debt::~Debt() {
  // A null ledger means the debt was settled or moved from, so nothing is left to pay.
  if (ledger_ == nullptr) return;
  // Noted before the release, so that a deferred flush run by release() already finds the ledger
  // behind.
  ledger_->note_behind(fmt::format("{} did not finish its derived writes", operation_));
  release();
}

void DerivedIndexLedger::Debt::settle() {
  if (ledger_ == nullptr) return;
  release();
}

void DerivedIndexLedger::Debt::release() {
  DerivedIndexLedger* ledger = ledger_;
  // Cleared first, so that the destructor running after settle() does not pay the debt twice.
  ledger_ = nullptr;
  const bool last_on_thread = on_thread_ && --t_debts.depth == 0;
  bool run_flush = false;
  if (last_on_thread) {
    // Copied out because release_on_thread resets the thread's state, this flag included.
    run_flush = t_debts.flush_deferred;
    ledger->release_on_thread();
  }
  ledger->owed_.fetch_sub(1);
  // Runs last, when the thread owes nothing: a flush asking to be deferred from inside it is
  // refused instead of being put off again.
  if (run_flush && ledger->run_deferred_flush_) ledger->run_deferred_flush_();
}

void DerivedIndexLedger::release_on_thread() {
  if (t_debts.first_logged) {
    std::lock_guard lock(mu_);
    // Erasing by iterator removes one entry; erasing by value would also drop equal positions of
    // other operations.
    logged_in_flight_.erase(logged_in_flight_.find(*t_debts.first_logged));
  }
  if (t_debts.unlogged) {
    std::lock_guard lock(reach_mu_);
    --unlogged_in_flight_;
  }
  t_debts = ThreadDebts{};
}

DerivedIndexLedger::Debt DerivedIndexLedger::owe(std::string_view operation) {
  owed_.fetch_add(1);
  // A thread already owing another ledger keeps that one in its state. This debt then counts in
  // owed_ alone, and owed_on_this_thread() stays false for this ledger.
  const bool on_thread = t_debts.ledger == nullptr || t_debts.ledger == this;
  if (on_thread) {
    t_debts.ledger = this;
    ++t_debts.depth;
  }
  return Debt(*this, operation, on_thread);
}

void DerivedIndexLedger::note_behind_on_this_thread(std::string_view why) {
  if (t_debts.ledger != nullptr) t_debts.ledger->note_behind(why);
}

bool DerivedIndexLedger::owed_on_this_thread() const { return t_debts.ledger == this && t_debts.depth > 0; }

void DerivedIndexLedger::note_behind(std::string_view why) {
  std::lock_guard lock(mu_);
  // The first reason stays and later ones are dropped. `why` must not be empty, since an empty
  // behind_ means the ledger is not behind.
  if (behind_.empty()) behind_ = std::string(why);
}

bool DerivedIndexLedger::vouches() const {
  if (!verified_.load()) return false;
  std::lock_guard lock(mu_);
  return behind_.empty();
}

void DerivedIndexLedger::note_logged(uint64_t first, uint64_t end) {
  if (!owed_on_this_thread() || first >= end) return;
  // Only the first call registers a position; later ones just extend the end. Logging [10, 12) and
  // then [15, 18) leaves 10 in flight and an end of 18.
  if (!t_debts.first_logged) {
    t_debts.first_logged = first;
    std::lock_guard lock(mu_);
    logged_in_flight_.insert(first);
  }
  t_debts.logged_end = std::max(t_debts.logged_end.value_or(0), end);
}

std::optional<uint64_t> DerivedIndexLedger::earliest_logged_in_flight() const {
  std::lock_guard lock(mu_);
  if (logged_in_flight_.empty()) return std::nullopt;
  return *logged_in_flight_.begin();
}

std::optional<uint64_t> DerivedIndexLedger::logged_end_on_this_thread() const {
  if (!owed_on_this_thread()) return std::nullopt;
  return t_debts.logged_end;
}

std::optional<BackendWriteOp> DerivedIndexLedger::reach_op_on_this_thread() const {
  const std::optional<uint64_t> end = logged_end_on_this_thread();
  if (!end) return std::nullopt;
  if (!vouches()) return BackendWriteOp::del(BackendPartition::InternalMetadata, std::string(kDerivedReachKey));
  return BackendWriteOp::put(BackendPartition::InternalMetadata, std::string(kDerivedReachKey),
                             encode_derived_reach(*end));
}

void DerivedIndexLedger::note_reach_written(uint64_t reach) {
  uint64_t seen = reach_written_.load();
  // Raises the stored value and never lowers it: with 18 stored, a late 15 changes nothing. A
  // failed exchange reloads `seen`, so the comparison is repeated against the newer value.
  while (reach > seen && !reach_written_.compare_exchange_weak(seen, reach)) {
  }
}

Status DerivedIndexLedger::note_unlogged_write(const std::function<Status()>& unclaim) {
  std::lock_guard lock(reach_mu_);
  // On failure this returns before anything is counted, so there is nothing for the release to
  // undo.
  QUELM_TRY(unclaim());
  // Counted once per outermost operation, matching the single decrement in release_on_thread.
  if (owed_on_this_thread() && !t_debts.unlogged) {
    t_debts.unlogged = true;
    ++unlogged_in_flight_;
  } else if (!owed_on_this_thread()) {
    note_behind("derived entries written outside an operation the ledger follows");
  }
  return ok();
}

Status DerivedIndexLedger::settle_reach(uint64_t checkpoint,
                                        const std::function<Status(std::optional<uint64_t>)>& write) {
  std::lock_guard lock(reach_mu_);
  if (unlogged_in_flight_ != 0 || !vouches()) return write(std::nullopt);
  // Takes the higher of the two, so a flush does not pull back a reach a batch has stored:
  // checkpoint 12 with 18 written gives 18, checkpoint 20 gives 20.
  return write(std::max(checkpoint, reach_written_.load()));
}

bool DerivedIndexLedger::defer_flush_on_this_thread() {
  // With no callback set the answer is false, since nothing would run the flush later.
  if (!owed_on_this_thread() || !run_deferred_flush_) return false;
  // A flag, not a count: several flushes deferred by one operation become a single run.
  t_debts.flush_deferred = true;
  return true;
}

std::optional<std::string> DerivedIndexLedger::why_not_current() const {
  if (!verified_.load()) return "the open did not establish that the derived indexes agree";
  // The debts first: a debt dropped unsettled notes its reason before it stops being owed, so
  // once none is owed every such reason is visible below.
  if (const uint64_t owed = owed_.load(); owed != 0) return fmt::format("{} operations still writing", owed);
  std::lock_guard lock(mu_);
  if (!behind_.empty()) return behind_;
  return std::nullopt;
}

}  // namespace quelm
