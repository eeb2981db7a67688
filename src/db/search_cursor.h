// Paging cursors of search, and the plan fingerprint that binds a cursor to its request.
//
// A cursor is compact JSON text, issued as
//   {"v":1,"fp":F,"offset":N,"key":"K","node_id":"D"}
// with members in that order and no blanks: v the token version (1), fp the plan fingerprint
// of the request that issued it, offset the number of hits delivered by that page and all
// before it, key and node_id (decimal text) those of the last hit delivered. Strings escape
// as append_json_string does (base/json.h).
//
// Decoding is more lenient than issuing: white space around the value, members in any order,
// members of other names (ignored), or a five-element array [v, fp, offset, key, node_id];
// node ids with a leading "+" or leading zeros. Every failure is InvalidInput with a text
// that starts "SEARCH_CURSOR_INVALID: ".
//
// The plan fingerprint is SipHash-1-3 under the all-zero key over a byte stream of every
// request field that shapes the ranking; top_k, cursor, mmr and group_by are left out, so
// the page size may change from page to page. The key is public, so anyone can make a
// cursor that passes the check: that is harmless in an embedded API, because a cursor is a
// consistency check that a page continues the same search, not a credential, and it reaches
// nothing the same search without a cursor would not return.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/id128.h"
#include "base/result.h"
#include "db/search_request.h"

namespace quelm {

inline constexpr uint8_t kSearchCursorVersion = 1;

// Where the previous page stopped.
struct SearchCursorPosition {
  uint64_t offset = 0;
  std::string key;
  NodeId node_id = 0;

  friend bool operator==(const SearchCursorPosition&, const SearchCursorPosition&) = default;
};

// The bytes the fingerprint digests, piece by piece (integers little-endian):
//   1. namespace, 0xFF
//   2. text_query as given (not trimmed): absent u64 0; present u64 1, the text, 0xFF
//   3. query_vector: each element's bit pattern (no length)
//   4. query_sparse when present: (dimension u32, weight bits u32) in dimension order
//   5. filters in name order: name, 0xFF, the value's debug text, 0xFF
//   6. distance_metric: its name ("None" when absent), 0xFF
//   7. explain, exclude_superseded, include_quarantined: one byte each, 0 or 1
//   8. min_confidence: absent u64 0; present u64 1, the bit pattern u32
//   9. as_of_ms: absent u64 0; present u64 1, the value u64
//  10. valid_window when present: from_ms u64, to_ms u64
//  11. search_profile when present: its debug text, 0xFF
//  12. range when present: min_score, then max_score, each as in 8
Bytes plan_fingerprint_stream(const MemorySearchRequest& request);

// SipHash-1-3, key zero, of plan_fingerprint_stream(request).
uint64_t plan_fingerprint(const MemorySearchRequest& request);

// The issued form of a cursor (version 1).
std::string encode_search_cursor(uint64_t fingerprint, uint64_t offset, std::string_view key, NodeId node_id);

// Reads a cursor and checks it against the request it is replayed with, in this order:
//   not a well-formed token  "SEARCH_CURSOR_INVALID: cursor is not a valid continuation token"
//   v other than 1           "SEARCH_CURSOR_INVALID: unsupported cursor version {v}"
//   node_id not below 2^128  "SEARCH_CURSOR_INVALID: cursor carries an invalid node id"
//   fp not the request's     "SEARCH_CURSOR_INVALID: cursor does not belong to this search
//                             request (plan fingerprint mismatch)"
Result<SearchCursorPosition> decode_search_cursor(std::string_view text, const MemorySearchRequest& request);

}  // namespace quelm
