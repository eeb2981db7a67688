// Phrase matching over token positions: a quoted phrase matches a text only where its tokens
// occur at consecutive positions. The lexical search leg, hit explanations and the query
// language's text filter all decide phrases here.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quelm {

// Token to the positions at which it occurs, in the order its builder stored them (not
// necessarily ascending).
using TokenPositions = std::map<std::string, std::vector<uint32_t>>;  // as the tokeniser builds it

// The positions stored under exactly `token`, or nullptr.
const std::vector<uint32_t>* find_positions(const TokenPositions& positions, const std::string& token);

// True when some position s of the phrase's first token has its c-th token at s + c for every
// later token (membership, not order, of each list is tested). An empty phrase always matches;
// a one-token phrase matches wherever the token occurs. A wanted position past 2^32 - 1 is
// never there: positions do not wrap or saturate, so a phrase of a repeated token cannot match
// a single occurrence at the largest position.
bool text_positions_match_phrase(const TokenPositions& positions, const std::vector<std::string>& phrase);

}  // namespace quelm
