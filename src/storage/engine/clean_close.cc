#include "storage/engine/clean_close.h"

#include <fmt/format.h>

#include <cstring>

#include "base/codec.h"
#include "base/crc32c.h"

namespace quelm {
namespace {

uint32_t mark_checksum(const uint8_t* body, size_t n) { return crc32c::value(body, n); }

// The ledger the calling thread owes, and how many debts deep. A thread owes one ledger at a
// time; a debt of another ledger taken meanwhile counts there but not on the thread.
struct ThreadDebts {
  DerivedIndexLedger* ledger = nullptr;
  uint64_t depth = 0;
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
  if (parts) out.push_back(journal ? 1 : 0);
  if (journal) {
    put_fixed64(out, journal->id);
    put_fixed64(out, journal->length);
    put_fixed64(out, journal->checksum);
  }
  if (parts) {
    put_fixed64(out, parts->stamp);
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
      if (n < 10 || bytes[9] > 1) return std::nullopt;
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
  if (!size || value.size() != *size) return std::nullopt;
  const size_t body = value.size() - 4;
  if (decode_fixed32(bytes + body) != mark_checksum(bytes, body)) return std::nullopt;
  CleanCloseMark mark;
  mark.sequence = decode_fixed64(bytes + 1);
  size_t at = 9;
  bool with_journal = bytes[0] == kCleanCloseMarkWithJournalFormat;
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

bool clean_close_mark_matches(std::string_view value, uint64_t next_sequence) {
  const std::optional<CleanCloseMark> mark = decode_clean_close_mark(value);
  return mark && mark->sequence != UINT64_MAX && mark->sequence + 1 == next_sequence;
}

DerivedIndexLedger::Debt::~Debt() {
  if (ledger_ == nullptr) return;
  ledger_->note_behind(fmt::format("{} did not finish its derived writes", operation_));
  release();
}

void DerivedIndexLedger::Debt::settle() {
  if (ledger_ == nullptr) return;
  release();
}

void DerivedIndexLedger::Debt::release() {
  if (on_thread_ && --t_debts.depth == 0) t_debts.ledger = nullptr;
  ledger_->owed_.fetch_sub(1);
  ledger_ = nullptr;
}

DerivedIndexLedger::Debt DerivedIndexLedger::owe(std::string_view operation) {
  owed_.fetch_add(1);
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
  if (behind_.empty()) behind_ = std::string(why);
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
