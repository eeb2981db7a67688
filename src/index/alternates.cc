// The lazily built alternates of CPIndex: the IVF index and the quantised scan.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log.h"
#include "index/cp_index.h"

namespace quelm {
namespace {

// Hits whose node has left the index since the alternate's copies were taken are not answers.
std::vector<Scored> drop_absent(std::vector<Scored> hits, const CPIndex& index) {
  std::erase_if(hits, [&](const Scored& s) { return !index.contains_node(s.id); });
  return hits;
}

}  // namespace

// The IVF's hits that are still nodes; the caller holds ivf_mu_. When every id the IVF lists
// was a node at its epoch (one built here from the nodes, or a loaded one checked when it came
// in) and the epoch has not moved on since, none of them has left (a removal marks its slot
// before it raises the epoch: one racing the search may be missed, as it would be had it come a
// moment later). A loaded IVF may name ids the nodes lack (a file saved after a removal keeps
// the IVF built before it): then every hit is looked up.
std::vector<Scored> CPIndex::ivf_hits(std::span<const float> query, const FilterBitset& filter, uint64_t k) const {
  std::vector<Scored> hits = ivf_->search(query, k, filter);
  if (ivf_lists_nodes_ && modification_epoch() == ivf_epoch_) return hits;
  return drop_absent(std::move(hits), *this);
}

std::vector<Scored> CPIndex::search_ivf(std::span<const float> query, const FilterBitset& filter, uint64_t k) const {
  {
    std::shared_lock<std::shared_mutex> r(ivf_mu_);
    if (ivf_ && ivf_epoch_ == modification_epoch()) return ivf_hits(query, filter, k);
  }
  std::unique_lock<std::shared_mutex> w(ivf_mu_);
  const uint64_t epoch = modification_epoch();
  if (!ivf_ || ivf_epoch_ != epoch) {
    // Deleted-flagged nodes are trained and listed too; only vectors with a float view count.
    std::vector<IvfEntry> entries;
    uint64_t count = 0;
    for_each_node([&](const HnswNode& n) {
      ++count;
      auto view = n.vector.as_f32_slice();
      if (!view) return;
      entries.push_back({n.id, n.bitset, std::vector<float>(view->begin(), view->end()), 0.0f});
    });
    IvfParams params{IvfIndex::list_count_for(count), IvfIndex::kDefaultProbe, config_.metric};
    ivf_ = IvfIndex::build(std::move(entries), params);
    ivf_epoch_ = epoch;
    ivf_lists_nodes_ = true;
  }
  return ivf_hits(query, filter, k);
}

std::optional<Bytes> CPIndex::ivf_bytes() const {
  std::shared_lock<std::shared_mutex> g(ivf_mu_);
  if (!ivf_) return std::nullopt;
  return ivf_->serialize_to_bytes();
}

void CPIndex::load_ivf(IvfIndex ivf) {
  std::unique_lock<std::shared_mutex> g(ivf_mu_);
  const uint64_t epoch = modification_epoch();
  const std::span<const u128> ids = ivf.ids();
  ivf_lists_nodes_ = std::all_of(ids.begin(), ids.end(), [&](u128 id) { return contains_node(id); });
  ivf_ = std::move(ivf);
  ivf_epoch_ = epoch;
}

std::vector<Scored> CPIndex::search_scann(std::span<const float> query, const FilterBitset& filter, uint64_t k) const {
  std::lock_guard<std::mutex> g(scann_mu_);
  const uint64_t epoch = modification_epoch();
  if (!scann_ || scann_epoch_ != epoch) {
    auto fresh = std::make_unique<ScannIndex>(config_.metric);
    for_each_node([&](const HnswNode& n) {
      if (!n.vector.get_if<vec::Full>()) return;  // only full floats are coded
      auto added = fresh->add(n.id, n.bitset, n.vector, n.storage_offset);
      if (!added)
        log_warn("quelm::index", "scann rebuild: add rejected",
                 {{"node_id", u128_to_string(n.id)}, {"error", added.error().message()}});
    });
    scann_ = std::move(fresh);
    scann_epoch_ = epoch;
  }
  return drop_absent(scann_->search(query, filter, k), *this);
}

}  // namespace quelm
