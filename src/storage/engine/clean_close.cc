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

std::string encode_clean_close_mark(uint64_t sequence, const std::optional<KeptJournal>& journal) {
  Bytes out;
  out.push_back(journal ? kCleanCloseMarkWithJournalFormat : kCleanCloseMarkFormat);
  put_fixed64(out, sequence);
  if (journal) {
    put_fixed64(out, journal->id);
    put_fixed64(out, journal->length);
    put_fixed64(out, journal->checksum);
  }
  put_fixed32(out, mark_checksum(out.data(), out.size()));
  return std::string(as_chars(out));
}

std::optional<CleanCloseMark> decode_clean_close_mark(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  const bool with_journal = bytes[0] == kCleanCloseMarkWithJournalFormat;
  if (!with_journal && bytes[0] != kCleanCloseMarkFormat) return std::nullopt;
  if (value.size() != (with_journal ? kCleanCloseMarkWithJournalSize : kCleanCloseMarkSize)) return std::nullopt;
  const size_t body = value.size() - 4;
  if (decode_fixed32(bytes + body) != mark_checksum(bytes, body)) return std::nullopt;
  CleanCloseMark mark;
  mark.sequence = decode_fixed64(bytes + 1);
  if (with_journal) mark.journal = KeptJournal{decode_fixed64(bytes + 9), decode_fixed64(bytes + 17), decode_fixed64(bytes + 25)};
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
