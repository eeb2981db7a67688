/*
 * Refuses search requests with contradictory or out-of-range options, and settles which retrieval
 * legs a request runs. Each check returns at the first failure, with a message that starts with
 * one of two fixed codes, so the order of the checks decides which error a caller sees. Nothing
 * here reads the store or keeps state. The remaining helpers write floats for those messages and
 * build the byte string that identifies a record.
 */
#include "db/search_request.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/unicode.h"

namespace quelm {

namespace {

constexpr std::string_view kOptionsInvalid = "SEARCH_OPTIONS_INVALID";
constexpr std::string_view kCursorInvalid = "SEARCH_CURSOR_INVALID";

Status refuse(std::string_view code, std::string_view detail) {
  return fail(Error::invalid_input(fmt::format("{}: {}", code, detail)));
}

// Shortest decimal digits that read back as the same 32-bit float, written out without an
// exponent ("1", "0.25", 1e20 as "100000000000000000000"). Only finite values reach it.
// (Fixed-format to_chars would print every digit of the exact binary value of 1e20.)
std::string shortest_fixed(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX"
  const size_t e = sci.find('e');
  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, so "+20" must lose it first.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  // 0.25 arrives as "2.5e-01": digits "25", exponent -1, point 0, so "0." is followed by no zeros
  // and then "25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1e20 has the single digit "1" and point 21, so 20 zeros follow.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01": digits "125" split after two, giving "12.5".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

Status check_range(const SearchScoreRange& range) {
  if (range.min_score && !std::isfinite(*range.min_score)) {
    return refuse(kOptionsInvalid, "range.min_score must be finite");
  }
  if (range.max_score && !std::isfinite(*range.max_score)) {
    return refuse(kOptionsInvalid, "range.max_score must be finite");
  }
  // Equal bounds pass and ask for exactly one score. Both are known to be finite here, which
  // shortest_fixed relies on.
  if (range.min_score && range.max_score && *range.min_score > *range.max_score) {
    return refuse(kOptionsInvalid,
                  fmt::format("range.min_score ({}) must be <= range.max_score ({})",
                              shortest_fixed(*range.min_score), shortest_fixed(*range.max_score)));
  }
  return ok();
}

Status check_group_by(const SearchGroupBy& group) {
  // Trimming serves only this test; the field keeps its blanks when used.
  if (unicode::trim_white_space(group.field).empty()) {
    return refuse(kOptionsInvalid, "group_by.field must not be empty");
  }
  if (group.group_size == 0) return refuse(kOptionsInvalid, "group_by.group_size must be >= 1");
  return ok();
}

Status check_mmr(const SearchMmr& mmr) {
  // Written as a negated range test so that a NaN lambda is refused too.
  if (!(mmr.lambda >= 0.0f && mmr.lambda <= 1.0f))
    return refuse(kOptionsInvalid, "mmr.lambda must be within [0, 1]");
  if (mmr.fetch_k && *mmr.fetch_k == 0) return refuse(kOptionsInvalid, "mmr.fetch_k must be >= 1");
  return ok();
}

}  // namespace

Status check_search_options(const MemorySearchRequest& request) {
  if (request.range) QUELM_TRY(check_range(*request.range));
  if (request.group_by) QUELM_TRY(check_group_by(*request.group_by));
  // The window is half-open, so equal ends would hold no moment at all and are refused.
  if (const auto& w = request.valid_window; w && w->from_ms >= w->to_ms) {
    return refuse(kOptionsInvalid, fmt::format("valid_window.from_ms ({}) must be < valid_window.to_ms ({})",
                                               w->from_ms, w->to_ms));
  }
  if (const auto& c = request.min_confidence; c && !(std::isfinite(*c) && *c >= 0.0f && *c <= 1.0f)) {
    return refuse(kOptionsInvalid, "min_confidence must be finite and within [0, 1]");
  }
  if (request.mmr) QUELM_TRY(check_mmr(*request.mmr));
  if (request.mmr && request.top_k > kMmrCandidateLimit) {
    return refuse(kOptionsInvalid, fmt::format("mmr requires top_k <= {}", kMmrCandidateLimit));
  }
  if (request.mmr && request.cursor) {
    return refuse(kCursorInvalid, "cursor pagination is not supported with mmr");
  }
  if (request.group_by && request.cursor) {
    return refuse(kCursorInvalid, "cursor pagination is not supported with group_by");
  }
  return ok();
}

// The zero byte keeps the parts apart: without it namespace "a" with key "bc" and namespace "ab"
// with key "c" would both read "abc".
std::string record_identity(const MemoryRecord& r) {
  std::string out;
  out.reserve(r.namespace_.size() + 1 + r.key.size());
  out += r.namespace_;
  out += '\0';
  out += r.key;
  return out;
}

RequestLegs request_legs(const MemorySearchRequest& request) {
  RequestLegs legs;
  if (request.text_query) {
    const std::string_view trimmed = unicode::trim_white_space(*request.text_query);
    if (!trimmed.empty()) legs.text = std::string(trimmed);
  }
  legs.dense = !request.query_vector.empty();
  legs.sparse = request.query_sparse && !request.query_sparse->empty();
  const SearchProfileMode mode = request.search_profile ? request.search_profile->mode : SearchProfileMode::Hybrid;
  // Keyword mode leaves only the text leg, and Vector mode keeps both the dense and the sparse
  // leg. Without a profile the mode is Hybrid, which removes nothing, so a request may end up with
  // no leg.
  if (mode == SearchProfileMode::Keyword) legs.dense = legs.sparse = false;
  if (mode == SearchProfileMode::Vector) legs.text.reset();
  return legs;
}

}  // namespace quelm
