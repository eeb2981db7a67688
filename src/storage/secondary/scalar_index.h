// ScalarIndex: field name -> field value -> the ids of the nodes written with that value, in
// the order they took it (an id written twice without a removal is listed twice; ScalarIdList,
// whose removal does not walk a long list). Values compare as
// FieldValue does: floats by number, so a NaN value never finds its entry again (each insert
// of one adds an entry, and remove finds none). Kept only in memory.
//
// Thread-safety: thread-safe. Each operation holds the lock of its field name's shard; the
// inner value maps have no lock of their own and are only touched under that shard lock. The
// delete sweep takes the shards one after another, never two at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/id128.h"
#include "base/sharded_map.h"
#include "model/field_value.h"
#include "model/node.h"
#include "storage/secondary/scalar_id_list.h"

namespace quelm {

class ScalarIndex {
 public:
  ScalarIndex();

  // Appends `id` to the list of (name, value), creating the entries when absent.
  void insert(std::string_view name, const FieldValue& value, u128 id);
  // Removes every occurrence of `id` from the list of (name, value); an emptied list and its
  // entries stay.
  void remove(std::string_view name, const FieldValue& value, u128 id);
  // A rewrite of node `id` whose fields were `previous` and are now `next`: for each name whose
  // value changes, the remove of the old value and the insert of the new one under that name's
  // shard lock held once, so that a reader of the name's lists finds the node under one of its
  // values, never under neither. A name whose value stays is not touched (the node keeps its
  // place in that list): a reader of a value the node holds in both versions always finds it.
  void replace(const FieldMap& previous, const FieldMap& next, u128 id);
  // The delete sweep: removes `id` from every list and erases the value entries left empty
  // (field-name entries stay).
  void remove_node(u128 id);
  // The same for a node whose indexed fields are known (a delete has the stored version): only
  // the lists of those (name, value) pairs are visited, not every value of every name. A value
  // that never finds its entry (NaN) makes it the full sweep.
  void remove_node_fields(const FieldMap& fields, u128 id);
  // Removes every entry, shard by shard.
  void clear();

  // The list of (name, value), or nothing when either entry is absent.
  std::optional<std::vector<u128>> ids(std::string_view name, const FieldValue& value) const;
  // The ids listed under every value of `name` that `admit` accepts, walking the value map in
  // its own order under the shard lock held shared (so `admit` must not call back into the
  // index). Empty when the name has no entry.
  template <typename Admit>
  std::vector<u128> ids_where(std::string_view name, Admit&& admit) const {
    std::vector<u128> out;
    fields_.read(std::string(name), [&](const Values& values) {
      for (const auto& [value, ids] : values) {
        if (admit(value)) ids.append_to(out);
      }
    });
    return out;
  }
  // The number of value entries under a name, or nothing when the name has no entry.
  std::optional<size_t> value_count(std::string_view name) const;
  // The length of the list of (name, value), 0 when either entry is absent; and the lengths of
  // every list under `name` added up. Repeated ids count each time.
  size_t listed(std::string_view name, const FieldValue& value) const;
  size_t listed_under(std::string_view name) const;

  // A refill (clear, then an insert of every stored node) leaves the lists short until it ends.
  // Its writer calls begin_refill before the clear and end_refill once every node is in; a
  // reader that must not miss a listed id reads refill_mark before and after its reads and
  // trusts them only when the mark was even and did not move. A refill that fails leaves the
  // mark odd: the lists are short until the next one completes.
  void begin_refill() { refill_mark_.fetch_add(1, std::memory_order_acq_rel); }
  void end_refill() { refill_mark_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t refill_mark() const { return refill_mark_.load(std::memory_order_acquire); }

 private:
  // Each inner map gets its own random key.
  struct KeyedValueHash {
    uint64_t key = KeyedU128Hash::random().key;
    size_t operator()(const FieldValue& v) const { return KeyedU128Hash::mix(FieldValueHash{}(v) ^ key); }
  };
  struct KeyedNameHash {
    uint64_t key = KeyedU128Hash::random().key;
    size_t operator()(const std::string& s) const {
      return KeyedU128Hash::mix(std::hash<std::string_view>{}(s) ^ key);
    }
  };
  using Values = std::unordered_map<FieldValue, ScalarIdList, KeyedValueHash>;

  ShardedMap<std::string, Values, KeyedNameHash, std::shared_mutex> fields_;
  std::atomic<uint64_t> refill_mark_{0};
};

}  // namespace quelm
