#include "storage/engine/clean_close.h"

#include <fmt/format.h>

#include <cstring>

#include "base/codec.h"
#include "base/crc32c.h"

namespace quelm {
namespace {

constexpr size_t kMarkBody = kCleanCloseMarkSize - 4;  // format byte and sequence number

uint32_t mark_checksum(const uint8_t* body) { return crc32c::value(body, kMarkBody); }

// The ledger the calling thread owes, and how many debts deep. A thread owes one ledger at a
// time; a debt of another ledger taken meanwhile counts there but not on the thread.
struct ThreadDebts {
  DerivedIndexLedger* ledger = nullptr;
  uint64_t depth = 0;
};
thread_local ThreadDebts t_debts;

}  // namespace

std::string encode_clean_close_mark(uint64_t sequence) {
  Bytes out;
  out.push_back(kCleanCloseMarkFormat);
  put_fixed64(out, sequence);
  put_fixed32(out, mark_checksum(out.data()));
  return std::string(as_chars(out));
}

std::optional<uint64_t> decode_clean_close_mark(std::string_view value) {
  if (value.size() != kCleanCloseMarkSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
  if (bytes[0] != kCleanCloseMarkFormat) return std::nullopt;
  uint32_t stored = 0;
  std::memcpy(&stored, bytes + kMarkBody, 4);  // little-endian on every supported target
  if (stored != mark_checksum(bytes)) return std::nullopt;
  uint64_t sequence = 0;
  std::memcpy(&sequence, bytes + 1, 8);
  return sequence;
}

bool clean_close_mark_matches(std::string_view value, uint64_t next_sequence) {
  const std::optional<uint64_t> sequence = decode_clean_close_mark(value);
  return sequence && *sequence != UINT64_MAX && *sequence + 1 == next_sequence;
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
