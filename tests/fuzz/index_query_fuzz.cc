// Readers above the store: the vector-index file and IQL statement text.
#include <string>

#include "fuzz_target.h"
#include "index/cp_index.h"
#include "index/index_file.h"
#include "model/vector.h"
#include "query/iql.h"

namespace quelm::fuzz {

QUELM_FUZZ_TARGET(index_file) {
  auto index = deserialize_from_bytes(ByteView(data, size));
  if (!index) return;
  // What was read saves again, and the saved bytes read back.
  auto saved = serialize_to_bytes(**index, 0);
  if (!saved) return;  // a mapped vector without its range cannot be written
  QUELM_FUZZ_CHECK(deserialize_from_bytes(*saved).has_value());
}

QUELM_FUZZ_SEEDS(index_file) {
  std::vector<std::vector<uint8_t>> out;
  auto empty = CPIndex::init(HnswConfig{}, IndexBackend::in_memory());
  if (auto b = serialize_to_bytes(*empty, 1)) out.push_back(*b);
  auto small = CPIndex::init(HnswConfig{}, IndexBackend::in_memory());
  for (uint64_t i = 0; i < 4; ++i) {
    const float f = static_cast<float>(i);
    (void)small->add_with_level(u128{i + 1}, FilterBitset{}, VectorRepresentations::full({f, 1.0f - f, 0.5f}),
                                64 * (i + 1), i % 2);
  }
  if (auto b = serialize_to_bytes(*small, 2)) out.push_back(*b);
  return out;
}

QUELM_FUZZ_TARGET(iql) {
  // Any failure must be a clean error; nothing may crash or overflow the stack.
  (void)query::parse_iql_statement(std::string_view(reinterpret_cast<const char*>(data), size));
}

QUELM_FUZZ_SEEDS(iql) {
  std::vector<std::vector<uint8_t>> out;
  for (std::string_view t :
       {"FROM docs WHERE title = 'x' AND n > 3 LIMIT 5", "DELETE NODE#12", "INSERT NODE#1 TYPE doc {a: 1.5e3}",
        "SELECT a, b FROM docs JOIN (FROM x) ON a = b", "FROM docs AS OF 5 WITH TEMPERATURE 0.2",
        "MATCH Node#7 -> RELATE label"}) {
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

}  // namespace quelm::fuzz
