// A vector store as the engine hands it to index searches: one in-memory segment File that
// writers append node records to under the segment's exclusive lock, while searches read it
// through VectorStoreRef without any lock. For tests that run searches with a store beside
// writers (the index race tests, the stress tool).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "model/node.h"
#include "storage/vstore/file.h"
#include "storage/vstore/node_record.h"

namespace quelm::testing {

class VstoreAppender {
 public:
  explicit VstoreAppender(uint64_t initial_bytes = uint64_t{1} << 20) : file_(File::create_in_memory(initial_bytes)) {}

  // Appends a live record of `id` holding `vector` and returns its offset (the storage offset
  // the index is given). Aborts on failure: a test store has no reason to refuse.
  uint64_t append(u128 id, const std::vector<float>& vector, const FilterBitset& bitset = FilterBitset::all_set()) {
    UnifiedNode node(id);
    node.bitset = bitset;
    node.vector = VectorRepresentations::full(vector);
    std::lock_guard<std::mutex> g(mu_);
    auto r = write_node_to_vstore(*file_, node);
    if (!r) std::abort();
    return *r;
  }

  const VectorStoreRef& ref() const { return *file_; }

 private:
  std::mutex mu_;  // the segment's exclusive side: appends
  std::unique_ptr<File> file_;
};

}  // namespace quelm::testing
