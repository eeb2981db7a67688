// The BM25 arithmetic of the lexical leg (k1 1.2, b 0.75), in 32-bit floats and in this order,
// so that a score is the same bits wherever it is computed (search, explanations).
#pragma once

#include <cmath>
#include <cstdint>

namespace quelm {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// ln(((N - df) + 0.5) / (df + 0.5) + 1), N and df converted to float first.
inline float bm25_idf(uint64_t doc_count, uint64_t df) {
  const float n = static_cast<float>(doc_count);
  const float d = static_cast<float>(df);
  return std::log(((n - d) + 0.5f) / (d + 0.5f) + 1.0f);
}

// One term's share: (tf (k1 + 1)) / ((doc_len / avgdl) b + (1 - b)) k1 + tf) idf.
inline float bm25_term_score(uint32_t tf, uint32_t doc_len, float avgdl, float idf) {
  const float t = static_cast<float>(tf);
  const float r = static_cast<float>(doc_len) / avgdl;
  const float d = (r * kBm25B + 0.25f) * kBm25K1 + t;  // 0.25 = 1 - b
  return (t * 2.2f) / d * idf;  // 2.2 = k1 + 1
}

// The namespace's average document length; 1 when it holds no tokens.
inline float bm25_avgdl(uint64_t doc_count, uint64_t total_doc_len) {
  if (total_doc_len == 0) return 1.0f;
  return static_cast<float>(total_doc_len) / static_cast<float>(doc_count);
}

}  // namespace quelm
