/*
 * Decides phrase matches by trying each position of the first token as a start and looking up the
 * later tokens at their offsets from it.
 */
#include "db/phrase.h"

#include <algorithm>
#include <limits>

namespace quelm {

const std::vector<uint32_t>* find_positions(const TokenPositions& positions, const std::string& token) {
  auto it = positions.find(token);
  return it == positions.end() ? nullptr : &it->second;
}

namespace {

// Whether every later token of the phrase sits right after `start`.
bool phrase_follows(const TokenPositions& positions, const std::vector<std::string>& phrase, uint32_t start) {
  for (size_t c = 1; c < phrase.size(); ++c) {
    // Added in 64 bits so that a sum past the 32-bit range is seen, not wrapped to a small
    // position.
    const uint64_t wanted = uint64_t{start} + c;
    if (wanted > std::numeric_limits<uint32_t>::max()) return false;
    const std::vector<uint32_t>* list = find_positions(positions, phrase[c]);
    // A linear search, because the lists may be unsorted.
    if (list == nullptr || std::find(list->begin(), list->end(), static_cast<uint32_t>(wanted)) == list->end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool text_positions_match_phrase(const TokenPositions& positions, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return true;
  const std::vector<uint32_t>* first = find_positions(positions, phrase.front());
  if (first == nullptr || first->empty()) return false;
  if (phrase.size() == 1) return true;
  // With "red" at 0 and 4 and "fox" at 5, start 0 fails and start 4 matches.
  return std::any_of(first->begin(), first->end(),
                     [&](uint32_t start) { return phrase_follows(positions, phrase, start); });
}

}  // namespace quelm
