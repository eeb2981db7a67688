// Readers of caller text in search: paging cursors and snippet payloads and queries.
#include <string>

#include "db/search_cursor.h"
#include "db/snippet.h"
#include "fuzz_target.h"

namespace quelm::fuzz::search_fuzz {
namespace {

std::string_view text_of(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

MemorySearchRequest fuzz_request() {
  MemorySearchRequest r;
  r.namespace_ = "agent/main";
  r.text_query = "red fox";
  return r;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

QUELM_FUZZ_TARGET(search_cursor) {
  const MemorySearchRequest request = fuzz_request();
  auto position = decode_search_cursor(text_of(data, size), request);
  if (!position) {
    QUELM_FUZZ_CHECK(position.error().message().starts_with("Invalid input: SEARCH_CURSOR_INVALID: "));
    return;
  }
  // What was accepted issues again as a cursor that reads back to the same position.
  const std::string again =
      encode_search_cursor(plan_fingerprint(request), position->offset, position->key, position->node_id);
  auto back = decode_search_cursor(again, request);
  QUELM_FUZZ_CHECK(back.has_value() && *back == *position);
}

QUELM_FUZZ_SEEDS(search_cursor) {
  const uint64_t fp = plan_fingerprint(fuzz_request());
  std::vector<std::vector<uint8_t>> out;
  out.push_back(bytes_of(encode_search_cursor(fp, 10, "ab", 42)));
  out.push_back(bytes_of(encode_search_cursor(fp, UINT64_MAX, "q\"\\\n\x01/\xC3\xA9", ~u128{0})));
  out.push_back(bytes_of(encode_search_cursor(fp + 1, 0, "", 0)));
  out.push_back(bytes_of(" [1," + std::to_string(fp) + ",3,\"k\",\"+007\"] "));
  out.push_back(bytes_of(R"({"v":2,"fp":1,"offset":3,"key":"k","node_id":"x","extra":[{}]})"));
  return out;
}

// Input: query text, one 0x00 byte, payload text (both any bytes).
QUELM_FUZZ_TARGET(snippet) {
  const std::string_view input = text_of(data, size);
  const size_t split = input.find('\0');
  if (split == std::string_view::npos) return;
  const std::string_view query = input.substr(0, split);
  const std::string_view payload = input.substr(split + 1);
  const auto plain = generate_snippet_with_highlighting(payload, query, false);
  const auto marked = generate_snippet_with_highlighting(payload, query, true);
  QUELM_FUZZ_CHECK(plain.has_value() == marked.has_value());
  if (!plain) return;
  if (payload.size() <= kSnippetWholePayloadBytes) {
    QUELM_FUZZ_CHECK(*plain == payload);
    return;
  }
  // Otherwise it is a piece of the payload, at most the anchor (a lower-cased query word)
  // plus the margins and the moves to character boundaries, with a cut mark on either side.
  const size_t bound = 4 * query.size() + kSnippetBytesBefore + kSnippetBytesAfter + 6;
  bool piece = false;
  for (const bool before : {false, true}) {
    for (const bool after : {false, true}) {
      std::string_view body = *plain;
      if (before && !body.starts_with("...")) continue;
      if (before) body.remove_prefix(3);
      if (after && !body.ends_with("...")) continue;
      if (after) body.remove_suffix(3);
      piece = piece || (body.size() <= bound && payload.find(body) != std::string_view::npos);
    }
  }
  QUELM_FUZZ_CHECK(piece);
  (void)fold_str(payload);
}

QUELM_FUZZ_SEEDS(snippet) {
  std::vector<std::vector<uint8_t>> out;
  const auto seed = [&](std::string_view query, std::string_view payload) {
    std::string s(query);
    s += '\0';
    s += payload;
    out.push_back(bytes_of(s));
  };
  seed("CAFE \"red fox\"", "Un Café crème, the red fox <b>&</b>");
  seed("needle", std::string(60, 'a') + " needle " + std::string(100, 'b'));
  seed("\xC3\xA9\xC3\xA9x", std::string(80, '\xC3') + "x needle \xFF\xFE" + std::string(90, 'y'));
  seed("cat category", "concatenate category");
  return out;
}

}  // namespace quelm::fuzz::search_fuzz
