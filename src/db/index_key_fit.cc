#include "db/index_key_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.h"
#include "db/derived_keys.h"
#include "db/log_targets.h"
#include "db/sparse_index.h"
#include "db/text_index_keys.h"
#include "db/tokenizer.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

namespace {

// Every derived key is its variable parts joined with fixed bytes (separators, tags, prefixes),
// so its length is the fixed bytes plus the parts' lengths. The fixed bytes are measured on the
// builders themselves with empty parts, so the layouts stay defined in one place.
struct FixedBytes {
  size_t namespace_entry = namespace_index_key("", "").size();
  size_t payload_entry = payload_index_prefix("", "", Value::string("")).value().size() - 2;  // less "s:"
  size_t posting = posting_key("", "", "").size();
  size_t doc_stats = doc_stats_key("", "").size();
  size_t term_stats = term_stats_key("", "").size();
  size_t namespace_stats = namespace_stats_key("").size();
  size_t sparse_posting = sparse_posting_key("", 0, "").size();
};

const FixedBytes& fixed_bytes() {
  static const FixedBytes bytes;
  return bytes;
}

// Longer than any scalar text of a value that is no string (an Int's is at most 22 bytes, a
// Float's 18, a DateTime's about 30): below it the text needs no computing.
constexpr size_t kLongestFixedScalarText = 64;

// At most the first `n` bytes, cut at a character.
std::string_view first_bytes(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string shown_field_name(std::string_view name) {
  constexpr size_t kShown = 64;
  if (name.size() <= kShown) return std::string(name);
  return fmt::format("{}... ({} bytes)", first_bytes(name, kShown), name.size());
}

// The longest scalar text among the values a field is indexed under.
size_t longest_scalar_text(const Value& value, size_t room) {
  if (const auto* s = value.get_if<ValueKind::String>()) return 2 + s->size();
  size_t longest = 0;
  if (const auto* list = value.get_if<ValueKind::ListString>()) {
    for (const std::string& s : *list) longest = std::max(longest, 2 + s.size());
    return longest;
  }
  if (room >= kLongestFixedScalarText) return 0;  // fits whatever its text
  for (const Value& v : value.to_index_values()) {
    if (Result<std::string> text = scalar_text(v)) longest = std::max(longest, text->size());
  }
  return longest;
}

Status check_record_keys(const MemoryRecord& r, const FixedBytes& fixed) {
  const size_t ns = r.namespace_.size();
  const size_t key = r.key.size();
  const size_t longest = std::max({fixed.namespace_entry + ns + key, fixed.doc_stats + ns + key,
                                   fixed.sparse_posting + ns + key, fixed.namespace_stats + ns});
  if (longest <= kMaxBackendKeyBytes) return ok();
  return fail(Error::validation(
      "key", fmt::format("record cannot be indexed: a key of its namespace and record key would be {} bytes, over "
                         "the limit of {}",
                         longest, kMaxBackendKeyBytes)));
}

Status check_metadata_keys(const MemoryRecord& r, const FixedBytes& fixed) {
  const size_t around = fixed.payload_entry + r.namespace_.size() + r.key.size();
  for (const auto& [name, value] : r.metadata) {
    const size_t without_text = around + name.size();
    const size_t room = without_text < kMaxBackendKeyBytes ? kMaxBackendKeyBytes - without_text : 0;
    const size_t bytes = without_text + longest_scalar_text(value, room);
    if (bytes <= kMaxBackendKeyBytes) continue;
    return fail(Error::validation(
        "metadata", fmt::format("metadata field '{}' cannot be indexed: its index key would be {} bytes, over the "
                                "limit of {} (namespace, field name, value and record key together)",
                                shown_field_name(name), bytes, kMaxBackendKeyBytes)));
  }
  return ok();
}

Status check_payload_keys(const MemoryRecord& r, const FixedBytes& fixed) {
  const size_t around = std::max(fixed.posting + r.key.size(), fixed.term_stats) + r.namespace_.size();
  // A word is never longer than the text it is read from: each character gives at most one
  // byte of a word (lower-casing maps no character to more than one letter or digit).
  if (around + r.payload.size() <= kMaxBackendKeyBytes) return ok();
  size_t longest = 0;
  for (const std::string& word : unique_tokens(r.payload)) longest = std::max(longest, word.size());
  if (around + longest <= kMaxBackendKeyBytes) return ok();
  return fail(Error::validation(
      "payload", fmt::format("payload word of {} bytes cannot be indexed: its index key would be {} bytes, over the "
                             "limit of {}",
                             longest, around + longest, kMaxBackendKeyBytes)));
}

}  // namespace

bool index_keys_fit_or_warn(const MemoryRecord& record, std::string_view pass) {
  const Status fits = check_index_keys_fit(record);
  if (fits) return true;
  log_warn(kIndexKeyFitTarget, "record left out of the derived indexes",
           {{"namespace", first_bytes(record.namespace_, 64)},
            {"key", first_bytes(record.key, 64)},
            {"pass", pass},
            {"reason", fits.error().message()}});
  return false;
}

Status check_index_keys_fit(const MemoryRecord& record) {
  const FixedBytes& fixed = fixed_bytes();
  QUELM_TRY(check_record_keys(record, fixed));
  QUELM_TRY(check_metadata_keys(record, fixed));
  return check_payload_keys(record, fixed);
}

}  // namespace quelm
