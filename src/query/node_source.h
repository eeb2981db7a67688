// NodeSource: the one way the query operators and the graph traversals read stored nodes. The
// storage engine implements it with a few lines over its own reads; tests implement it over a
// map of nodes or an in-memory backend. It is kept deliberately small: anything a query needs
// beyond these reads goes through the engine's own interface, not through here.
//
// Implementations must allow concurrent calls from several threads (queries run side by side).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/id128.h"
#include "base/result.h"
#include "model/node.h"
#include "storage/backend/storage_backend.h"
#include "storage/engine/adjacency_snapshot.h"

namespace quelm::query {

class NodeSource {
 public:
  virtual ~NodeSource() = default;

  // The stored node with this id; nothing when no node has it or it is deleted.
  virtual Result<std::optional<UnifiedNode>> get(NodeId id) const = 0;

  // The stored nodes among `ids`, as the engine's get_many gives them: cached nodes first in
  // argument order, then those read from the backend in argument order; an id given twice can
  // yield its node twice; ids without a readable node are left out without an error.
  virtual Result<std::vector<UnifiedNode>> get_many(std::span<const NodeId> ids) const = 0;

  // Every key-value pair of one backend partition, in key order.
  virtual Result<std::vector<KeyValue>> scan(BackendPartition partition) const = 0;

  // Up to `limit` keys of one partition above `after` (from the partition's start when empty),
  // ascending: one page of a scan that holds a page, not the partition. This one cuts the page
  // out of scan(); a source over a store that can seek overrides it.
  virtual Result<std::vector<std::string>> scan_keys_after(BackendPartition partition, std::string_view after,
                                                           size_t limit) const {
    std::vector<std::string> keys;
    for (KeyValue& kv : QUELM_TRY(scan(partition))) {
      if (keys.size() == limit) break;
      if (after.empty() || kv.first > after) keys.push_back(std::move(kv.first));
    }
    return keys;
  }

  // The records of the whole graph as get_many would give them now, for the walks and
  // analytics that read much of it. `nodes_read`: the nodes the call has read with get_many, or
  // is about to; a source may hand out a view it keeps current at any count but make one only
  // for a call that reads many. Nothing when the source has no view for the call or cannot
  // give a consistent one now: the caller reads with get_many, and may ask again as its reads
  // grow.
  virtual std::optional<GraphView> graph_view(uint64_t /*nodes_read*/) const { return std::nullopt; }

  // Whether the source keeps a field index, which the two calls below read; without one they
  // list nothing and a caller scans.
  virtual bool has_field_index() const { return false; }
  // The ids of the stored nodes whose field `field` holds a value `admit` accepts: in any order,
  // perhaps with repeats and with ids no longer stored or no longer holding such a value, but
  // never without a stored node that holds one. `admit` must not call back into the source.
  // A source whose index cannot be read fails.
  virtual Result<std::vector<NodeId>> ids_where_field(
      std::string_view /*field*/, const std::function<bool(const FieldValue&)>& /*admit*/) const {
    return std::vector<NodeId>{};
  }
  // The same for one value, looked up instead of walking the field's values: the ids listed
  // under a value equal to `value` (FieldValue's equality).
  virtual Result<std::vector<NodeId>> ids_with_field_value(std::string_view /*field*/,
                                                           const FieldValue& /*value*/) const {
    return std::vector<NodeId>{};
  }
};

}  // namespace quelm::query
